// The library as a host sees it: loaded with dlopen, reached only through the public header
// and the four exports.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <cpubudget/CpuBudget.h>

#include "host/HostApi.h"
#include "transcoder/ClipSupport.h"

using clip_support::CountFrames;
using clip_support::ToUtf16;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes intercept dlopen and lose the calling library's run path
// ($ORIGIN), so libvandrel's lazy load of the encoder library by name would not find the
// one next to it. Loaded first by its full path, it is found by its soname.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

HostApi& Api() {
  [[maybe_unused]] static void* const encoder =
      kSanitized ? dlopen(NVCUVENC_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL) : nullptr;
  static HostApi api(VANDREL_LIBRARY);
  return api;
}

// Runs `work` on a thread of its own whose affinity mask holds the first `count` CPUs of
// this thread's mask; what that thread starts (the library's job, a program) inherits the
// mask. False when there are fewer CPUs or the mask cannot be set.
bool OnFirstCpus(int count, const std::function<void()>& work) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < count) {
    return false;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  bool pinned = false;
  std::thread([&] {
    pinned = sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    if (pinned) work();
  }).join();
  return pinned;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// libx264's frame threads as it wrote them into the stream ("... threads=3
// lookahead_threads=1 ..." in its SEI); -1 when the file names none.
int X264Threads(const std::string& file) {
  const std::string bytes = ReadText(file);
  const size_t at = bytes.find(" threads=");
  return at == std::string::npos ? -1 : std::atoi(bytes.c_str() + at + 9);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Api().Bound()) << Api().error;
    ASSERT_TRUE(Api().Create(&transcoder));
    ASSERT_NE(transcoder, nullptr);
  }
  void TearDown() override {
    if (transcoder) Api().Free(transcoder);
  }
  IVideoTranscoder* transcoder = nullptr;
};

// The four exports of the fixed interface and the extension's entry, nothing else.
TEST(HostLibrary, ExportsExactlyTheDocumentedFunctions) {
  const auto r = RunProgram({"nm", "-D", "--defined-only", VANDREL_LIBRARY});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::set<std::string> names = testing_support::DefinedSymbols(r.output);
  EXPECT_EQ(names, (std::set<std::string>{"CreateVandrel", "FreeVandrel", "GetCUDAInfo",
                                          "IsCUDAAvailable", "VandrelGetExtension"}));
}

TEST_F(HostTest, DefaultsFillAllEightyFourBytes) {
  TranscoderParams params;
  std::memset(&params, 0xFF, sizeof params);
  EXPECT_EQ(transcoder->GetDefaultParams(&params), 0);
  const int32_t expected[21] = {0, 1, 0, 320, 240, 1, 1, 0, 1, 1, 0,
                                0, 0, 0, 6000000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&params, expected, sizeof expected), 0);
}

TEST_F(HostTest, NewObjectIsIdle) {
  double progress = -1;
  EXPECT_EQ(transcoder->GetProgress(&progress), 0);
  EXPECT_EQ(progress, 0.0);
  EXPECT_EQ(transcoder->GetStatus(), 0);
  EXPECT_TRUE(transcoder->IsFinished());
  EXPECT_EQ(transcoder->Stop(), 0);  // no job: returns at once
  EXPECT_TRUE(transcoder->IsFinished());
  Api().Free(nullptr);
}

TEST_F(HostTest, WholeTranscode) {
  ScratchDir dir;
  const std::string input = dir.File("in.mp4");
  const std::string output = dir.File("out.mkv");
  ASSERT_TRUE(clip_support::MakeClip(input));
  TranscoderParams params;
  transcoder->GetDefaultParams(&params);
  params.container = 1;
  params.width = 248;  // rounded to 240
  params.height = 184;  // rounded to 176
  EXPECT_EQ(transcoder->SetParams(&params), 0);
  params.width = 640;  // the object keeps its own copy
  params.container = 3;
  EXPECT_EQ(transcoder->SetInputFile(ToUtf16(input).c_str()), 0);
  EXPECT_EQ(transcoder->SetOutputFile(ToUtf16(output).c_str()), 0);
  EXPECT_EQ(transcoder->Start(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  double previous = 0.0;
  while (!transcoder->IsFinished()) {
    double progress = -1;
    transcoder->GetProgress(&progress);
    EXPECT_GE(progress, previous);
    EXPECT_LE(progress, 1.0);
    previous = progress;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double progress = -1;
  transcoder->GetProgress(&progress);
  EXPECT_GE(progress, previous);
  EXPECT_LE(progress, 1.0);
  EXPECT_EQ(transcoder->GetStatus(), 0);
  // Every source picture plus the last one handed a second time.
  EXPECT_EQ(CountFrames(output), 26);
  EXPECT_EQ(clip_support::ProbeVideo(output, "stream=codec_name,width,height"),
            (std::vector<std::string>{"h264", "240", "176"}));
}

// Under a 2-CPU mask the job sizes its threads for 2 CPUs, not for the machine: one
// decoding thread per three CPUs (rounded up), one and a half x264 frame threads per CPU.
TEST_F(HostTest, ThreadsFollowATwoCpuAffinityMask) {
  if (std::getenv("VANDREL_THREADS") != nullptr) GTEST_SKIP() << "VANDREL_THREADS is set";
  if (const int quota = cpubudget::CgroupQuotaCpus(); quota > 0 && quota < 2) {
    GTEST_SKIP() << "a cgroup quota of " << quota << " CPU";
  }
  ScratchDir dir;
  const std::string input = dir.File("in.mp4");
  const std::string output = dir.File("out.mp4");
  ASSERT_TRUE(clip_support::MakeClip(input));
  TranscoderParams params;
  transcoder->GetDefaultParams(&params);  // 320x240: up to 7 frame threads by its rows
  transcoder->SetParams(&params);
  transcoder->SetInputFile(ToUtf16(input).c_str());
  transcoder->SetOutputFile(ToUtf16(output).c_str());
  testing_support::LogCapture log(7);
  int32_t status = -1;
  const bool pinned = OnFirstCpus(2, [&] {
    ASSERT_EQ(transcoder->Start(), 0);
    while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = transcoder->GetStatus();
  });
  if (!pinned) GTEST_SKIP() << "fewer than 2 CPUs";
  EXPECT_EQ(status, 0);
  const auto decoding = log.Matching("Decoding threads ");
  ASSERT_EQ(decoding.size(), 1u);
  EXPECT_EQ(decoding[0].text, "Decoding threads 1");
  EXPECT_EQ(X264Threads(output), 3);
}

TEST_F(HostTest, AdapterQueriesWithTheEncoderLibrary) {
  CUDAInfo info;
  std::memset(&info, 0x11, sizeof info);
  const CUDAInfo before = info;
  EXPECT_FALSE(Api().GetCUDAInfo(nullptr, &info));
  EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
  // The library in build/lib encodes in software here; it answers for its one adapter.
  testing_support::LogCapture log(6);
  EXPECT_TRUE(Api().IsCUDAAvailable());
  EXPECT_TRUE(Api().GetCUDAInfo(transcoder, &info));
  EXPECT_TRUE(log.Contains("[ "));
}

enum class Encoder { kNone, kDouble, kReal };

// A folder holding libvandrel, the logging library and optionally an encoder library (the
// test double or the real one), so that the probe's loader finds nothing else.
class IsolatedHost {
 public:
  explicit IsolatedHost(Encoder encoder, const std::string& stubbedLibrary = {}) {
    namespace fs = std::filesystem;
    fs::copy_file(VANDREL_LIBRARY_FILE, dir.File("libvandrel.so.1"));
    fs::copy_file(ORVANE_LIBRARY_FILE, dir.File("liborvane.so.1"));
    if (encoder == Encoder::kDouble) {
      fs::copy_file(FAKE_NVENC_LIBRARY_FILE, dir.File("libnvcuvenc.so.1"));
    } else if (encoder == Encoder::kReal) {
      fs::copy_file(NVCUVENC_LIBRARY_FILE, dir.File("libnvcuvenc.so.1"));
    }
    // Any library without FFmpeg's functions stands in for an unusable FFmpeg library; the
    // library's run path ($ORIGIN) finds it first.
    if (!stubbedLibrary.empty()) fs::copy_file(ORVANE_LIBRARY_FILE, dir.File(stubbedLibrary));
  }
  std::string Run(const std::string& mode) {
    const auto r = RunProgram(Command({Log(), mode}, {}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  // One job with the default settings. `traced`: the log goes to Log() at level 7;
  // otherwise the logging library keeps its defaults (level 3, standard error).
  testing_support::ProgramResult Transcode(const std::string& input, const std::string& output,
                                           bool traced,
                                           const std::vector<std::string>& environment = {}) {
    std::vector<std::string> settings{"-u", "ORVANE_LOG_LEVEL", "-u", "ORVANE_LOG_FILE"};
    settings.insert(settings.end(), environment.begin(), environment.end());
    return RunProgram(Command({traced ? Log() : "-", "transcode", input, output}, settings));
  }
  std::string Log() const { return dir.File("log.txt"); }
  std::string File(const std::string& name) const { return dir.File(name); }
  std::string LogText() const {
    std::ifstream in(Log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // The probe with these arguments after the library, under `env` with `settings`.
  std::vector<std::string> Command(const std::vector<std::string>& args,
                                   const std::vector<std::string>& settings) const {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    // Under a sanitizer the folder must be named to the loader (see Api()).
    // The FFmpeg libraries' own dependencies allocate when loaded and are unloaded at exit,
    // which the leak checker reports against them; the probe's checks are its output.
    if (kSanitized) {
      argv.insert(argv.end(), {"LD_LIBRARY_PATH=" + dir.path(),
                               "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    }
    argv.insert(argv.end(), {HOST_PROBE, dir.File("libvandrel.so.1")});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  ScratchDir dir;
};

// One record of the log file: "date time level [tag] file:line text".
struct LogRecord {
  int level = -1;
  std::string tag;
  std::string text;
};

std::vector<LogRecord> Records(const std::string& logText) {
  std::vector<LogRecord> records;
  for (const std::string& line : Lines(logText)) {
    std::istringstream fields(line);
    std::string date, time, tag, place;
    LogRecord record;
    fields >> date >> time >> record.level >> tag >> place;
    record.tag = tag.size() > 2 ? tag.substr(1, tag.size() - 2) : tag;
    std::getline(fields >> std::ws, record.text);
    records.push_back(record);
  }
  return records;
}

// What av_dump_format prints for the input ("Input #0, mov,mp4,... from '...':" and its
// indented lines) is all that a host's streams get from a job that succeeds.
void ExpectOnlyTheInputDescription(const std::string& output) {
  const auto lines = Lines(output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("Input #0, ", 0), 0u) << output;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(!lines[i].empty() && lines[i][0] == ' ') << lines[i] << "\nin:\n" << output;
  }
}

TEST(HostQuiet, JobPrintsNothingButTheInputDescription) {
  IsolatedHost host(Encoder::kReal);
  const std::string input = host.File("in.mp4");
  ASSERT_TRUE(clip_support::MakeClip(input));
  const auto r = host.Transcode(input, host.File("out.mp4"), false);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectOnlyTheInputDescription(r.output);
  EXPECT_EQ(CountFrames(host.File("out.mp4")), 26);
}

TEST(HostQuiet, TracesCarryTheX264BannerUnderTheEncoderTag) {
  IsolatedHost host(Encoder::kReal);
  const std::string input = host.File("in.mp4");
  ASSERT_TRUE(clip_support::MakeClip(input));
  const auto r = host.Transcode(input, host.File("out.mp4"), true);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectOnlyTheInputDescription(r.output);
  int banners = 0;
  for (const LogRecord& record : Records(host.LogText())) {
    if (record.text.rfind("264 - core ", 0) != 0) continue;
    ++banners;
    EXPECT_EQ(record.level, 7);
    EXPECT_EQ(record.tag, "NVENC");
  }
  EXPECT_GE(banners, 1) << host.LogText();  // the job's encoder, and the probe's
}

TEST(HostQuiet, UnopenableOutputLogsTheCauseAfterTheMessage) {
  IsolatedHost host(Encoder::kReal);
  const std::string input = host.File("in.mp4");
  const std::string output = host.File("missing/out.mp4");
  ASSERT_TRUE(clip_support::MakeClip(input));
  const auto r = host.Transcode(input, output, true);
  EXPECT_NE(r.exitCode, 0) << r.output;
  std::vector<std::string> failures;
  for (const LogRecord& record : Records(host.LogText())) {
    if (record.level <= 3) failures.push_back(record.text);
  }
  const auto message = std::find(failures.begin(), failures.end(),
                                 "Error create output file " + output);
  ASSERT_NE(message, failures.end()) << host.LogText();
  ASSERT_NE(message + 1, failures.end());
  EXPECT_EQ(message[1], "No such file or directory");
}

// VANDREL_THREADS replaces the count of usable CPUs, here above a 1-CPU mask: 4 CPUs give
// two decoding threads and six x264 frame threads (up to 7 by the rows of 320x240).
TEST(HostThreads, VandrelThreadsOverridesTheAffinityMask) {
  IsolatedHost host(Encoder::kReal);
  const std::string input = host.File("in.mp4");
  const std::string output = host.File("out.mp4");
  ASSERT_TRUE(clip_support::MakeClip(input));
  testing_support::ProgramResult r;
  ASSERT_TRUE(OnFirstCpus(1, [&] { r = host.Transcode(input, output, true, {"VANDREL_THREADS=4"}); }));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  int decoding = 0;
  for (const LogRecord& record : Records(host.LogText())) {
    if (record.text.rfind("Decoding threads ", 0) != 0) continue;
    ++decoding;
    EXPECT_EQ(record.text, "Decoding threads 2");
  }
  EXPECT_EQ(decoding, 1) << host.LogText();
  EXPECT_EQ(X264Threads(output), 6);
}

TEST(HostAdapters, NoEncoderLibraryMeansUnavailableSilently) {
  IsolatedHost host(Encoder::kNone);
  EXPECT_EQ(host.Run("available"), "available=0 0\n");
  EXPECT_EQ(host.LogText(), "");  // not a single record
  EXPECT_EQ(host.Run("info"), "info=0 untouched=1\n");
}

TEST(HostAdapters, EncoderDoubleAnswersThroughTheExports) {
  IsolatedHost host(Encoder::kDouble);
  EXPECT_EQ(host.Run("available"), "available=1 1\n");
  EXPECT_EQ(host.LogText(), "");
  // The double's one adapter: SM 3.0 (192 cores), 8 MPs at 1000 MHz.
  EXPECT_EQ(host.Run("info"), "info=1 untouched=0 score=3072000000 name=Fake NVENC adapter\n");
  EXPECT_NE(host.LogText().find("CUDA capable GPU(s) found"), std::string::npos);
}

// What CreateVandrel throws crosses into the host, which catches it by its type.
TEST(HostAdapters, UnusableFFmpegThrowsAVExceptionToTheHost) {
  IsolatedHost host(Encoder::kDouble, "libavformat.so." + std::to_string(LIBAVFORMAT_MAJOR));
  EXPECT_EQ(host.Run("create"), "AVException avformat_open_input stored=0 module=1\n");
  IsolatedHost usable(Encoder::kDouble);
  EXPECT_EQ(usable.Run("create"), "created\n");
}

// The dynamic section's run path entries of `file` as readelf shows them ("RUNPATH ..."
// or "RPATH ..."), one per line.
std::string RunPaths(const std::string& file) {
  const auto r = RunProgram({"readelf", "-d", file});
  std::string found;
  for (const std::string& line : Lines(r.output)) {
    for (const char* tag : {"(RUNPATH)", "(RPATH)"}) {
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      found += std::string(tag + 1, std::strlen(tag) - 2) + " " +
               line.substr(line.find('[') + 1, line.rfind(']') - line.find('[') - 1) + "\n";
    }
  }
  return found;
}

// Every build links libvandrel alike, with a RUNPATH; and a host with a RUNPATH of its own
// that names the library's folder finds the encoder library beside it, with nothing in
// its environment (under the sanitizers, whose dlopen searches no library's run path, too).
TEST(HostRunpath, HostWithItsOwnRunpathFindsTheEncoderLibrary) {
  EXPECT_EQ(RunPaths(VANDREL_LIBRARY_FILE), "RUNPATH $ORIGIN\n");
  EXPECT_EQ(RunPaths(RUNPATH_HOST).rfind("RUNPATH ", 0), 0u) << RunPaths(RUNPATH_HOST);
  std::vector<std::string> argv{"env", "-u", "LD_LIBRARY_PATH", "-u", "LD_PRELOAD"};
  if (kSanitized) argv.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  argv.push_back(RUNPATH_HOST);
  const auto r = RunProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "available=1\n");
}

}  // namespace
