// Which pictures a range keeps, from their timestamps: to the microsecond, from the source's
// start, the start inclusive and the end exclusive, whatever the stream's time base.
#include <gtest/gtest.h>

#include <cstdint>

#include "decoder/PictureRange.h"

namespace {

using Place = CPictureRange::Place;

TEST(PictureRangeTest, KeepsTheTimesFromTheStartUpToTheEnd) {
  const struct {
    const char* what;
    SourceRange range;
    int64_t sourceStartUs;
    AVRational base;
    int64_t timestamp;
    Place place;
  } cases[] = {
      {"at the start", {1000000, 2000000}, 0, {1, 25}, 25, Place::kInside},
      {"one tick before", {1000000, 2000000}, 0, {1, 25}, 24, Place::kBefore},
      {"at the end", {1000000, 2000000}, 0, {1, 25}, 50, Place::kAfter},
      {"one tick before the end", {1000000, 2000000}, 0, {1, 25}, 49, Place::kInside},
      {"an open end", {1000000, SourceRange::kOpenEnd}, 0, {1, 25}, 1 << 30, Place::kInside},
      // 90 kHz with the source starting at 1.4 s: 1 s into it is 2.4 s on the stream.
      {"counted from the source's start", {1000000, 2000000}, 1400000, {1, 90000}, 216000,
       Place::kInside},
      {"a tick before, from the source's start", {1000000, 2000000}, 1400000, {1, 90000},
       215999, Place::kBefore},
      // Picture 31 of 30000/1001 lies 1.001 s after picture 1, at 1034366.67 us; FFmpeg's
      // start (picture 1) rounds to 33367 us: the picture keeps its 1.001 s.
      {"rounded like the start", {1001000, SourceRange::kOpenEnd}, 33367, {1001, 30000}, 31,
       Place::kInside},
      {"the picture before it", {1001000, SourceRange::kOpenEnd}, 33367, {1001, 30000}, 30,
       Place::kBefore},
      {"a time base that is no time", {1000000, 2000000}, 0, {0, 1}, 0, Place::kInside},
      {"a timestamp before the source", {1, SourceRange::kOpenEnd}, 0, {1, 1000}, -5,
       Place::kBefore},
      {"the whole source", {}, 0, {1, 1000}, -5, Place::kInside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CPictureRange range(c.range, c.sourceStartUs, c.base);
    EXPECT_EQ(range.Locate(c.timestamp), c.place);
  }
}

TEST(PictureRangeTest, SeeksOnTheInputsTimelineAndMapsTimesBack) {
  const CPictureRange range({2500000, 4000000}, 1400000, {1, 90000});
  EXPECT_TRUE(range.CutsStart());
  EXPECT_EQ(range.SeekTargetUs(), 3900000);
  EXPECT_EQ(range.ToTimestamp(2500000), 351000);
  EXPECT_EQ(range.SourceTimeUs(351000), 2500000);
  EXPECT_FALSE(CPictureRange({0, 4000000}, 0, {1, 90000}).CutsStart());
  EXPECT_TRUE(SourceRange({3, 3}).IsEmpty());
  EXPECT_FALSE(SourceRange({3, SourceRange::kOpenEnd}).IsEmpty());
  EXPECT_TRUE(SourceRange{}.IsWhole());
}

}  // namespace
