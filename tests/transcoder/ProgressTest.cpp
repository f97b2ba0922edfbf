// The job's progress samples, against the encoder library double and a clock the test
// drives: a sample is taken only once more than 200 ms have passed since the last one, it
// counts the timestamps' forward steps since the last sample (a step back adds nothing),
// and the job's end logs the time from the start to the last sample.
//
// The clock: this program is linked with --wrap for MilliClock (tests/transcoder/
// CMakeLists.txt), so the job's readings come here. While a test scripts it, the time is a
// fixed start plus 40 ms for every picture the job has handed to the encoder so far:
// nothing depends on how fast the machine runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakeNvEnc.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

// The two ends of the link-time wrap: the job's calls to MilliClock arrive at
// ScriptedMilliClock, and RealMilliClock is the library's own clock.
uint32_t RealMilliClock() __asm__("__real__Z10MilliClockv");
uint32_t ScriptedMilliClock() __asm__("__wrap__Z10MilliClockv");

namespace {

// Just before the 32-bit clock wraps around: the job's differences must survive it.
constexpr uint32_t kClockStart = 0xFFFFFF00u;
constexpr uint32_t kMillisecondsPerPicture = 40;

struct ClockReading {
  size_t pictures;  // pictures handed to the encoder when the clock was read
  double progress;  // the progress the job had published by then
};

struct ScriptedClock {
  std::atomic<CVandrel*> observed{nullptr};  // null: the real clock
  std::mutex lock;
  std::vector<ClockReading> readings;
};

ScriptedClock scripted;

}  // namespace

uint32_t ScriptedMilliClock() {
  CVandrel* const observed = scripted.observed.load();
  if (!observed) return RealMilliClock();
  const size_t pictures = FakeNvEnc_CallsTo("NVEncodeFrame").size();
  double progress = -1.0;
  observed->GetProgress(&progress);
  std::lock_guard<std::mutex> hold(scripted.lock);
  scripted.readings.push_back({pictures, progress});
  return kClockStart + kMillisecondsPerPicture * static_cast<uint32_t>(pictures);
}

namespace {

using clip_support::ToUtf16;
using testing_support::LogCapture;
using testing_support::ScratchDir;

// 50 pictures at 25 per second (2 s, the stream's duration), then a second recording
// whose 20 pictures start again at the first one's timestamps: a transport stream cut
// together from two.
constexpr size_t kPictures = 70;

class JobProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir;
    const std::string first = dir->File("first.ts");
    const std::string second = dir->File("second.ts");
    ASSERT_TRUE(clip_support::MakeClip(first, "160x128", "2", "libx264", {"-f", "mpegts"}));
    // The second part's packets are marked as a discontinuity, as at a splice: the
    // demuxer then takes the jump in the packet counters for what it is.
    ASSERT_TRUE(clip_support::MakeClip(second, "160x128", "0.8", "libx264",
                                       {"-mpegts_flags", "+initial_discontinuity", "-f", "mpegts"}));
    std::ofstream(Reset(), std::ios::binary) << std::ifstream(first, std::ios::binary).rdbuf()
                                             << std::ifstream(second, std::ios::binary).rdbuf();
    // What the expected samples rest on: FFmpeg takes the duration from the first part.
    const auto duration = clip_support::ProbeVideo(Reset(), "stream=duration");
    ASSERT_FALSE(duration.empty());
    ASSERT_EQ(duration.back(), "2.000000");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string Reset() { return dir->File("reset.ts"); }

  void SetUp() override {
    FakeNvEnc_Reset();
    vandrel = std::make_unique<CVandrel>();
    vandrel->GetDefaultParams(&params);
    params.container = 1;
  }
  void TearDown() override { scripted.observed = nullptr; }

  // Runs one job on this thread over the clip (by default the spliced one) with the
  // scripted clock.
  int32_t Run(const std::string& input = Reset()) {
    vandrel->SetInputFile(ToUtf16(input).c_str());
    vandrel->SetOutputFile(ToUtf16(out.File("o.mkv")).c_str());
    vandrel->SetParams(&params);
    scripted.readings.clear();
    scripted.observed = vandrel.get();
    const int32_t result = vandrel->Transcode();
    scripted.observed = nullptr;
    return result;
  }

  static ScratchDir* dir;
  ScratchDir out;
  TranscoderParams params{};
  std::unique_ptr<CVandrel> vandrel;
};

ScratchDir* JobProgressTest::dir = nullptr;

// One pass of the job per picture, and a last one that finds the end; the clock reads
// 40 ms more for every picture, so the passes that sample are those 240 ms after the last
// sample (200 ms exactly is not enough): 6, 12, ..., 66. The last pass, 71, comes exactly
// 200 ms after the sample of pass 66 and takes none. Pass p's picture lies (p - 1) × 40 ms
// after the start, or (p - 51) × 40 ms after it for the second part; 2 s is the whole.
TEST_F(JobProgressTest, SamplesComeOnlyAfterMoreThan200MsAndStepsBackAddNothing) {
  // Scripted samples (pass: progress after it), with what each one shows.
  const struct {
    size_t pass;
    double progress;
  } samples[] = {
      {6, 0.10},  {12, 0.22}, {18, 0.34}, {24, 0.46}, {30, 0.58}, {36, 0.70}, {42, 0.82},
      {48, 0.94},  // 1.88 s of 2 s
      {54, 0.94},  // the timestamps went back from 1.88 s to 0.12 s: nothing added
      {60, 1.00},  // 0.24 s more from there, which is more than what is left
      {66, 1.00},
  };
  const auto expectedAfter = [&](size_t pass) {
    double progress = 0.0;
    for (const auto& s : samples)
      if (s.pass <= pass) progress = s.progress;
    return progress;
  };

  LogCapture log;
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(FakeNvEnc_CallsTo("NVEncodeFrame").size(), kPictures + 1);

  // The job reads the clock on every pass, after handing over that pass's picture; at the
  // first reading of pass p it has published what the passes before p sampled.
  std::vector<bool> seen(kPictures + 2, false);
  for (const ClockReading& reading : scripted.readings) {
    if (reading.pictures == 0 || seen[reading.pictures]) continue;
    seen[reading.pictures] = true;
    EXPECT_NEAR(reading.progress, expectedAfter(reading.pictures - 1), 1e-9)
        << "after pass " << reading.pictures - 1;
  }
  for (size_t pass = 1; pass <= kPictures + 1; ++pass) EXPECT_TRUE(seen[pass]) << pass;
  double progress = -1.0;
  vandrel->GetProgress(&progress);
  EXPECT_NEAR(progress, expectedAfter(kPictures + 1), 1e-9);

  // From the start to the last sample: 66 passes of 40 ms, across the clock's wrap-around.
  const auto tet = log.Matching("[+++TET: ");
  ASSERT_EQ(tet.size(), 1u);
  EXPECT_EQ(tet[0].text, "[+++TET: 2.64]");
}

// With a range, progress counts over the range only: [1 s, 3 s) of a 4 s clip is 50
// pictures, pass p's picture lies (p - 1) x 40 ms after the range's start, and 2 s is the
// whole. The range's last picture is the encoder's last: no pass repeats it.
TEST_F(JobProgressTest, ProgressRunsOverTheRangeOnly) {
  const std::string clip = out.File("four.mkv");
  ASSERT_TRUE(clip_support::MakeClip(clip, "160x128", "4"));
  ASSERT_EQ(vandrel->Extension().SetOptionInt("range.start", 1000000), VANDREL_EXT_OK);
  ASSERT_EQ(vandrel->Extension().SetOptionInt("range.end", 3000000), VANDREL_EXT_OK);
  ASSERT_EQ(Run(clip), 0);
  constexpr size_t kRangePictures = 50;
  ASSERT_EQ(FakeNvEnc_CallsTo("NVEncodeFrame").size(), kRangePictures);
  std::vector<bool> seen(kRangePictures + 1, false);
  for (const ClockReading& reading : scripted.readings) {
    if (reading.pictures == 0 || seen[reading.pictures]) continue;
    seen[reading.pictures] = true;
    // Samples at passes 6, 12, ..., 48, each (pass - 1) x 0.04 s of the 2 s.
    const size_t sampled = (reading.pictures - 1) / 6 * 6;
    const double expected = sampled == 0 ? 0.0 : (sampled - 1) * 0.04 / 2.0;
    EXPECT_NEAR(reading.progress, expected, 1e-9) << "after pass " << reading.pictures - 1;
  }
  double progress = -1.0;
  vandrel->GetProgress(&progress);
  EXPECT_NEAR(progress, 0.94, 1e-9);
}

}  // namespace
