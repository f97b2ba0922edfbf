// The library as a host sees it: loaded with dlopen, reached only through the public header
// and the four exports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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
  std::set<std::string> names;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (type != "A") names.insert(name);  // "A": version nodes, not symbols
  }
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

// A folder holding libvandrel, the logging library and optionally an encoder library, so
// that the probe's loader finds nothing else.
class IsolatedHost {
 public:
  explicit IsolatedHost(bool withEncoderDouble, const std::string& stubbedLibrary = {}) {
    namespace fs = std::filesystem;
    fs::copy_file(VANDREL_LIBRARY_FILE, dir.File("libvandrel.so.1"));
    fs::copy_file(ORVANE_LIBRARY_FILE, dir.File("liborvane.so.1"));
    if (withEncoderDouble) fs::copy_file(FAKE_NVENC_LIBRARY_FILE, dir.File("libnvcuvenc.so.1"));
    // Any library without FFmpeg's functions stands in for an unusable FFmpeg library; the
    // library's run path ($ORIGIN) finds it first.
    if (!stubbedLibrary.empty()) fs::copy_file(ORVANE_LIBRARY_FILE, dir.File(stubbedLibrary));
  }
  std::string Run(const std::string& mode) {
    std::vector<std::string> argv{HOST_PROBE, dir.File("libvandrel.so.1"), Log(), mode};
    // Under a sanitizer the folder must be named to the loader (see Api()).
    // The FFmpeg libraries' own dependencies allocate when loaded and are unloaded at exit,
    // which the leak checker reports against them; the probe's checks are its output.
    if (kSanitized) {
      argv.insert(argv.begin(), {"env", "LD_LIBRARY_PATH=" + dir.path(),
                                 "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    }
    const auto r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
  }
  std::string Log() const { return dir.File("log.txt"); }
  std::string LogText() const {
    std::ifstream in(Log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  ScratchDir dir;
};

TEST(HostAdapters, NoEncoderLibraryMeansUnavailableSilently) {
  IsolatedHost host(false);
  EXPECT_EQ(host.Run("available"), "available=0 0\n");
  EXPECT_EQ(host.LogText(), "");  // not a single record
  EXPECT_EQ(host.Run("info"), "info=0 untouched=1\n");
}

TEST(HostAdapters, EncoderDoubleAnswersThroughTheExports) {
  IsolatedHost host(true);
  EXPECT_EQ(host.Run("available"), "available=1 1\n");
  EXPECT_EQ(host.LogText(), "");
  // The double's one adapter: SM 3.0 (192 cores), 8 MPs at 1000 MHz.
  EXPECT_EQ(host.Run("info"), "info=1 untouched=0 score=3072000000 name=Fake NVENC adapter\n");
  EXPECT_NE(host.LogText().find("CUDA capable GPU(s) found"), std::string::npos);
}

// What CreateVandrel throws crosses into the host, which catches it by its type.
TEST(HostAdapters, UnusableFFmpegThrowsAVExceptionToTheHost) {
  IsolatedHost host(true, "libavformat.so." + std::to_string(LIBAVFORMAT_MAJOR));
  EXPECT_EQ(host.Run("create"), "AVException avformat_open_input stored=0 module=1\n");
  IsolatedHost usable(true);
  EXPECT_EQ(usable.Run("create"), "created\n");
}

}  // namespace
