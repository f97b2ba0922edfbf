// The output clock over long runs and at the limits of its arithmetic, against FFmpeg's
// own exact rescaling of the whole elapsed time.
#include <gtest/gtest.h>

#include <limits>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "encoder/OutputClock.h"

namespace {

// The nearest output tick to `count` units of `unit`, as FFmpeg rounds it in one go.
int64_t Exact(int64_t count, AVRational unit, AVRational output) {
  return av_rescale_rnd(count, static_cast<int64_t>(unit.num) * output.den,
                        static_cast<int64_t>(unit.den) * output.num, AV_ROUND_NEAR_INF);
}

struct LongRun {
  const char* name;
  AVRational input, frame, output;
  int64_t step;  // input ticks between two pictures; 0 makes every step a replaced frame
};

class OutputClockLongRun : public ::testing::TestWithParam<LongRun> {};

// A day of pictures: every timestamp is the exact elapsed time rounded once, so the last
// one is as close as the first (a per-picture rounding drifts by minutes over a day).
TEST_P(OutputClockLongRun, EveryPictureIsTheExactTimeRounded) {
  const LongRun& r = GetParam();
  const int64_t pictures =
      24 * 3600 * static_cast<int64_t>(r.frame.den) / r.frame.num;  // a day at that rate
  COutputClock clock;
  clock.Reset(r.input, r.frame, r.output);
  int64_t timestamp = 1234567;  // where the input starts does not matter
  for (int64_t k = 0; k < pictures; ++k, timestamp += r.step) {
    const int64_t expected =
        r.step ? Exact(k * r.step, r.input, r.output) : Exact(k, r.frame, r.output);
    const int64_t pts = clock.Next(timestamp);
    if (pts != expected) {
      FAIL() << "picture " << k << ": " << pts << " instead of " << expected;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputClockLongRun,
    ::testing::Values(
        // A phone's MP4 at 30 fps into Matroska's milliseconds: 33.33 ms a picture.
        LongRun{"Mp4ThirtyIntoMilliseconds", {1, 15360}, {1, 30}, {1, 1000}, 512},
        // MPEG-TS at 60 fps into MP4's 1/16000: 266.67 ticks a picture.
        LongRun{"TsSixtyIntoMp4", {1, 90000}, {1, 60}, {1, 16000}, 1500},
        // Nothing but replaced steps at 30000/1001: whole frames of 33.367 ms.
        LongRun{"ReplacedFramesNtsc", {1, 90000}, {1001, 30000}, {1, 1000}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The widest rationals there are: ten-second steps in 1/(2^31-1) and frames of 2^31-1
// seconds, counted in 1/(2^31-1). No overflow on the way; the output saturates at the
// 64-bit limit instead of wrapping.
TEST(OutputClock, WidestTimeBasesSaturateWithoutOverflow) {
  constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  COutputClock clock;
  clock.Reset({1, kMaxInt}, {kMaxInt, 1}, {1, kMaxInt});
  const int64_t tenSeconds = 10 * static_cast<int64_t>(kMaxInt);
  EXPECT_EQ(clock.Next(0), 0);
  EXPECT_EQ(clock.Next(tenSeconds), tenSeconds);
  EXPECT_EQ(clock.Next(2 * tenSeconds), 2 * tenSeconds);
  // A falling step is one frame: 2^31-1 seconds of 2^31-1 ticks each.
  const int64_t frame = static_cast<int64_t>(kMaxInt) * kMaxInt;
  EXPECT_EQ(clock.Next(0), 2 * tenSeconds + frame);
  EXPECT_EQ(clock.Next(0), kMax);
  EXPECT_EQ(clock.Next(0), kMax);
}

// Input timestamps at both ends of the 64-bit range: their difference needs 65 bits and
// is a discontinuity both ways, never a wrapped small step.
TEST(OutputClock, ExtremeInputTimestampsAreDiscontinuities) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  COutputClock clock;
  clock.Reset({1, 1000}, {1, 25}, {1, 1000});
  EXPECT_EQ(clock.Next(kMin), 0);
  EXPECT_EQ(clock.Next(kMax), 40);
  EXPECT_EQ(clock.Next(kMin), 80);
  EXPECT_EQ(clock.Next(kMin + 10), 90);
}

// Rationals that are not positive durations: with no input time base every step is a
// frame; with no frame rate a frame lasts one output tick.
TEST(OutputClock, UnusableRationals) {
  COutputClock clock;
  clock.Reset({0, 1}, {1, 25}, {1, 1000});
  EXPECT_EQ(clock.Next(0), 0);
  EXPECT_EQ(clock.Next(5), 40);
  EXPECT_EQ(clock.Next(10), 80);
  clock.Reset({1, 1000}, {1, 0}, {1, 1000});
  EXPECT_EQ(clock.Next(100), 0);
  EXPECT_EQ(clock.Next(100), 1);
  EXPECT_EQ(clock.Next(150), 51);
}

}  // namespace
