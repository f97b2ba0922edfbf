// Frames placed on the output's timeline: their own times, holes and overlaps kept for the
// resampler, clock jumps closed up, made-up times after a change of rate not believed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/AudioClock.h"
#include "support/FFmpegApi.h"

namespace {

constexpr AVRational kMs{1, 1000};

struct Frame {
  int64_t time;      // ms after the origin, AV_NOPTS_VALUE for none
  int64_t duration;  // the packet's, ms (0: unknown)
  int64_t samples;   // at 48 kHz: 960 is 20 ms
  int64_t start;     // where it goes, ms
  bool trust = false;  // the first after a change of format
};

struct Case {
  const char* name;
  std::vector<Frame> frames;
  int64_t jumps;
};

TEST(AudioClockTest, PlacesFramesByTheirTimesAndClosesJumps) {
  const int64_t none = AV_NOPTS_VALUE;
  const Case cases[] = {
      {"one after the other", {{5, 20, 960, 5}, {25, 20, 960, 25}, {45, 20, 960, 45}}, 0},
      {"a late first frame keeps its time", {{3000, 20, 960, 3000}}, 0},
      {"a hole stays", {{0, 20, 960, 0}, {2020, 20, 960, 2020}}, 0},
      {"a hole of ten seconds stays",
       {{0, 20, 960, 0}, {10020, 20, 960, 10020}}, 0},
      {"a leap beyond ten seconds is closed",
       {{0, 20, 960, 0}, {60020, 20, 960, 20}, {60040, 20, 960, 40}}, 1},
      {"an overlap stays, for the resampler to drop",
       {{0, 20, 960, 0}, {20, 20, 960, 20}, {-400, 20, 960, -400}}, 0},
      {"a step back beyond half a second is closed",
       {{100000, 20, 960, 100000}, {100020, 20, 960, 100020}, {40000, 20, 960, 100040},
        {40020, 20, 960, 100060}},
       1},
      {"no time: right after the frame before", {{0, 20, 960, 0}, {none, 20, 960, 20}}, 0},
      {"no time at first: at the origin", {{none, 20, 960, 0}, {20, 20, 960, 20}}, 0},
      // The demuxer counted 20 ms packets, but they hold 40 ms of sound at the new rate.
      {"times made up at the wrong rate are not believed",
       {{0, 20, 960, 0}, {20, 20, 1920, 20}, {40, 20, 1920, 60}, {60, 20, 1920, 100}}, 0},
      {"the first frame after a change of format keeps its time",
       {{0, 20, 960, 0}, {20, 20, 960, 20}, {35, 20, 1920, 35, true}, {55, 20, 1920, 75}}, 0},
      {"a millisecond clock's rounding is no mismatch",
       {{0, 21, 1024, 0}, {21, 21, 1024, 21}, {43, 22, 1024, 43}}, 0},
      {"a damaged time far out follows the frame before",
       {{0, 20, 960, 0}, {INT64_MAX / 2, 20, 960, 20}, {40, 20, 960, 40}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CAudioClock clock;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      if (f.trust) clock.TrustNext();
      const int64_t start = clock.Place(f.time, f.duration, kMs, f.samples, 48000);
      EXPECT_EQ(start, f.start * 1000) << "frame " << i;
    }
    EXPECT_EQ(clock.Jumps(), c.jumps);
  }
}

}  // namespace
