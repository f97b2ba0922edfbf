/*
 * Gives the tests one shared library handle, transcoder jobs driven through it, child processes to
 * run or kill, and readers that inspect the files produced. Each Transcoder draws on the handle
 * from Library, so the library is loaded on first use and outlives the objects made from it. A job
 * goes through Start and then Wait, which Run chains together. The file readers work on raw bytes
 * and need neither the library nor a transcoder.
 */
#include "extension/ExtensionSupport.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "transcoder/ClipSupport.h"

namespace extension_test {
namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes intercept dlopen and lose libvandrel's run path ($ORIGIN), so its
// lazy load of the encoder library by name would not find the one next to it. Loaded
// first by its full path, it is found by its soname.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

uint64_t BigEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}
}  // namespace

HostApi& Library() {
  // Function statics are initialised in the order they are reached, so under a sanitizer the
  // encoder library is already loaded when the next line loads libvandrel.
  [[maybe_unused]] static void* const encoder =
      kSanitized ? dlopen(NVCUVENC_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL) : nullptr;
  static HostApi api(VANDREL_LIBRARY);
  return api;
}

Transcoder::Transcoder() {
  // An early return leaves both pointers null, so a test can check them before use, and the
  // destructor then has nothing to free.
  if (!Library().Bound() || !Library().Create(&transcoder) || !transcoder) return;
  extension = VandrelFindExtension(Library().handle, transcoder);
}

Transcoder::~Transcoder() {
  if (transcoder) Library().Free(transcoder);
}

void Transcoder::Start(const std::string& input, const std::string& output, int32_t container,
                       int32_t width, int32_t height) {
  TranscoderParams params;
  // The defaults come first because only the container and size are overridden; the other fields
  // keep the library's values.
  transcoder->GetDefaultParams(&params);
  params.container = container;
  params.width = width;
  params.height = height;
  transcoder->SetParams(&params);
  transcoder->SetInputFile(clip_support::ToUtf16(input).c_str());
  transcoder->SetOutputFile(clip_support::ToUtf16(output).c_str());
  transcoder->Start();
}

int32_t Transcoder::Wait() {
  while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transcoder->Stop();
  return transcoder->GetStatus();
}

int32_t Transcoder::Run(const std::string& input, const std::string& output, int32_t container,
                        int32_t width, int32_t height) {
  Start(input, output, container, width, height);
  return Wait();
}

std::vector<std::string> HostCommand(std::vector<std::string> argv) {
  if (kSanitized) {
    argv.insert(argv.begin(), {"env", std::string("LD_LIBRARY_PATH=") + LIBRARY_DIR,
                               "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
  }
  return argv;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the null added below
  // ends the list as exec requires.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  // The p variant searches PATH, which lets a command from HostCommand start with a bare "env". On
  // failure pid stays -1, and Running and Kill both return false.
  if (posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ) == 0) pid = child;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Running() {
  if (pid <= 0) return false;
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) return true;
  // Once reaped, the number may be reused by the system, so it is forgotten and a later Kill
  // cannot signal an unrelated process.
  pid = -1;
  return false;
}

bool ChildProcess::Kill() {
  if (pid <= 0) return false;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  // A child that exited by itself before the signal still gets reaped here, but its status gives
  // false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<Box> TopLevelBoxes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const uint64_t length = static_cast<uint64_t>(in.tellg());
  std::vector<Box> boxes;
  uint64_t offset = 0;
  while (offset + 8 <= length) {
    unsigned char head[16] = {};
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(head), 16);
    uint64_t size = BigEndian(head, 4);
    // A 32-bit size of 1 means the real size is in the 8 bytes after the type, which is why 16
    // bytes are read.
    if (size == 1) size = BigEndian(head + 8, 8);
    if (size == 0) size = length - offset;  // runs to the end of the file
    // A size below 8 could not even cover its own header; stopping there also keeps the loop
    // advancing.
    if (size < 8 || offset + size > length) break;
    boxes.push_back(Box{std::string(reinterpret_cast<char*>(head) + 4, 4), offset, size});
    offset += size;
  }
  return boxes;
}

std::string BoxOrder(const std::string& path) {
  std::string order;
  for (const Box& box : TopLevelBoxes(path)) order += (order.empty() ? "" : " ") + box.type;
  return order;
}

std::string X264Settings(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t start = bytes.find("x264 - core");
  if (start == std::string::npos) return "";
  // Without a closing NUL, find returns npos and substr clips the huge count to the end of the
  // file.
  return bytes.substr(start, bytes.find('\0', start) - start);
}

}  // namespace extension_test
