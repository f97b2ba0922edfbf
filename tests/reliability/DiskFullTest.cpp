// An output device that fills up midway, with the real encoder: the job must end with
// status 6 and its message, close the file, and leave what it wrote readable up to the
// point where the device was full (Matroska and FLV; an MP4 needs its index, written at
// the end, so a full device leaves it unreadable).
//
// Two ways to fill up: a file-size limit of the process (RLIMIT_FSIZE, with SIGXFSZ
// ignored, so writes past it fail with EFBIG), which works everywhere, and a small tmpfs
// (the tests named *Tmpfs*, labelled `mount`), which needs the right to mount and is
// skipped where that is refused.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"
#include "vandrel/VandrelExtension.h"

using namespace reliability;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

constexpr int kSourcePictures = 100;  // 4 s at 25 pictures per second
constexpr int64_t kRoom = 192 * 1024;  // bytes the output may take

struct FullCase {
  const char* name;
  int32_t container;
  const char* file;
  bool readableAfterwards;  // false: the container's index comes last (MP4)
};

const FullCase kCases[] = {
    {"Matroska", 1, "out.mkv", true},
    {"Flv", 2, "out.flv", true},
    {"Mp4", 0, "out.mp4", false},
};

// Sets a file-size limit for the process while it lives, SIGXFSZ ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(int64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// A tmpfs of `bytes` mounted on a fresh folder while it lives.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(int64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = mount("vandrel-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

class DiskFullTest : public ::testing::TestWithParam<FullCase> {
 protected:
  void SetUp() override {
    // Noisy pictures at a high rate: the output needs far more than the room it gets.
    ASSERT_TRUE(testing_support::RunFfmpeg(
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25,noise=alls=40:allf=t", "-t", "4",
         "-c:v", "mpeg4", "-q:v", "2", source}));
  }

  // Runs the job into `output`, `setUp` having made the device fill up, and checks how it
  // ended; what the output holds is checked after the limit is gone.
  void TranscodeUntilFull(const std::string& output) {
    Transcoder t;
    ASSERT_NE(t.get(), nullptr);
    TranscoderParams params = t.Defaults();
    params.container = GetParam().container;
    params.avgBitrate = 1500000;  // about 10 KB a picture: a few dozen fit
    params.peakBitrate = 2000000;
    t.Prepare(source, output, params);
    LogCapture log(3);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished) << "the job hung on a full device";
    EXPECT_EQ(end.status, 6);
    // The output failed, not the encoder, and the job says so once.
    EXPECT_EQ(log.Matching("Writing the output failed").size(), 1u);
    EXPECT_FALSE(log.Contains("Cuda encoder fail"));
    // Either a packet's write failed, or (Matroska holds a whole cluster back) the trailer's.
    EXPECT_TRUE(log.Contains("Write frame fail with pts=") ||
                log.Contains("Write trailer fail for output file " + output));
  }

  void ExpectWhatWasWritten(const std::string& output) {
    const int64_t size = FileSize(output);
    EXPECT_GT(size, 0);
    EXPECT_LE(size, kRoom);
    const int frames = CountFrames(output);
    std::printf("%s: %lld bytes, %d pictures readable\n", GetParam().name,
                static_cast<long long>(size), frames);
    if (GetParam().readableAfterwards) {
      EXPECT_GT(frames, 0);
      EXPECT_LT(frames, kSourcePictures);
      EXPECT_TRUE(ReadsToTheEnd(output));
    }
  }

  ScratchDir dir;
  std::string source = dir.File("noisy.mkv");
};

TEST_P(DiskFullTest, FileSizeLimitEndsTheJobWithWhatFitted) {
  const std::string output = dir.File(GetParam().file);
  {
    FileSizeLimit limit(kRoom);
    ASSERT_TRUE(limit.ok());
    TranscodeUntilFull(output);
  }
  ExpectWhatWasWritten(output);
}

TEST_P(DiskFullTest, FullTmpfsEndsTheJobWithWhatFitted) {
  SmallTmpfs device(kRoom);
  if (!device.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << device.error();
  const std::string output = device.File(GetParam().file);
  TranscodeUntilFull(output);
  ExpectWhatWasWritten(output);
}

// A job in parallel segments whose workers cannot write their segments: the job fails
// with the worker's own words and leaves neither an output nor its segments' folder.
TEST_P(DiskFullTest, FailedSegmentWorkerFailsTheJobAndLeavesNothing) {
  const std::string output = dir.File(GetParam().file);
  Transcoder t;
  ASSERT_NE(t.get(), nullptr);
  IVandrelExtension* x = VandrelFindExtension(RTLD_DEFAULT, t.get());
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->SetOptionString("parallel", "2"), VANDREL_EXT_OK);
  TranscoderParams params = t.Defaults();
  params.container = GetParam().container;
  params.avgBitrate = 1500000;
  params.peakBitrate = 2000000;
  t.Prepare(source, output, params);
  LogCapture log(3);
  {
    FileSizeLimit limit(kRoom);
    ASSERT_TRUE(limit.ok());
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished) << "the job hung on a full device";
    EXPECT_EQ(end.status, 6);
  }
  const auto failed = log.Matching("Parallel transcode failed: segment ");
  ASSERT_EQ(failed.size(), 1u) << "the job did not run in segments, or said nothing";
  EXPECT_NE(failed.front().text.find(": Writing the output failed"), std::string::npos)
      << failed.front().text;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"noisy.mkv"});
}

INSTANTIATE_TEST_SUITE_P(Reliability, DiskFullTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
