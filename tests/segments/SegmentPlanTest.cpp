// Ranges at key pictures: where they start, that they cover every picture once, and how
// the count and the length asked turn into ranges when the key pictures are few.
#include <gtest/gtest.h>

#include <vector>

#include "segments/SegmentPlan.h"

namespace {

// `count` pictures 40 ticks apart from `first`, a key picture every `keyEvery`.
std::vector<IndexedPicture> Pictures(int64_t count, int64_t keyEvery, int64_t first = 0) {
  std::vector<IndexedPicture> pictures;
  for (int64_t i = 0; i < count; ++i) {
    pictures.push_back(IndexedPicture{first + 40 * i, i % keyEvery == 0});
  }
  return pictures;
}

struct PlanCase {
  const char* name;
  int64_t pictures;
  int64_t keyEvery;
  int64_t count;   // ranges asked, or 0 for by length
  int64_t length;  // in ticks, when count is 0
  std::vector<int64_t> starts;  // the first picture of each range
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class SegmentPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SegmentPlanTest, RangesStartAtKeyPicturesAndCoverEveryPictureOnce) {
  const PlanCase& c = GetParam();
  const int64_t first = 1000;  // the ranges follow the stream's own times
  const std::vector<IndexedPicture> pictures = Pictures(c.pictures, c.keyEvery, first);
  const int64_t end = pictures.back().pts + 40;
  const std::vector<SegmentRange> ranges =
      c.count > 0 ? PlanByCount(pictures, end, c.count) : PlanByLength(pictures, end, c.length);
  ASSERT_EQ(ranges.size(), c.starts.size());
  int64_t covered = 0;
  for (size_t k = 0; k < ranges.size(); ++k) {
    SCOPED_TRACE("range " + std::to_string(k));
    EXPECT_EQ(ranges[k].start, first + 40 * c.starts[k]);
    EXPECT_TRUE(pictures[c.starts[k]].key);
    EXPECT_EQ(ranges[k].end, k + 1 < ranges.size() ? ranges[k + 1].start : end);
    const int64_t next = k + 1 < ranges.size() ? c.starts[k + 1] : c.pictures;
    EXPECT_EQ(ranges[k].pictures, next - c.starts[k]);
    covered += ranges[k].pictures;
  }
  EXPECT_EQ(covered, c.pictures);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentPlanTest,
    ::testing::Values(
        PlanCase{"FourOnFourGops", 100, 25, 4, 0, {0, 25, 50, 75}},
        // 33.3 and 66.7 pictures move to the nearest key pictures, 25 and 75.
        PlanCase{"ThreeMoveToNearestKeys", 100, 25, 3, 0, {0, 25, 75}},
        PlanCase{"TieGoesToTheEarlierKey", 100, 20, 2, 0, {0, 40}},
        PlanCase{"RangesShareNoKey", 100, 25, 8, 0, {0, 25, 50, 75}},
        PlanCase{"FewerKeysThanRanges", 100, 25, 10, 0, {0, 25, 50, 75}},
        PlanCase{"One", 100, 25, 1, 0, {0}},
        PlanCase{"OnlyTheFirstIsKey", 100, 1000, 5, 0, {0}},
        PlanCase{"EveryPictureKey", 10, 1, 5, 0, {0, 2, 4, 6, 8}},
        PlanCase{"ByLength", 100, 10, 0, 40 * 24, {0, 20, 50, 70}},
        // 90 would leave a last piece of 10 pictures, under half a length.
        PlanCase{"ByLengthNoShortLast", 100, 10, 0, 40 * 30, {0, 30, 60}},
        // A last piece under half a length joins the one before it.
        PlanCase{"ByLengthShortTail", 100, 10, 0, 40 * 45, {0, 40}},
        PlanCase{"ByLengthLongerThanAll", 100, 10, 0, 40 * 500, {0}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

// With a fixed IDR period, ranges start only where one stream puts its IDR pictures: at
// key pictures whose position is a multiple of the period.
TEST(SegmentPlanPeriodTest, RangesStartAtMultiplesOfTheIdrPeriod) {
  // Key pictures every 10, an IDR period of 30: 40 and 50 are keys, but only 30 and 60
  // are IDR positions.
  const std::vector<IndexedPicture> pictures = Pictures(100, 10);
  const int64_t end = pictures.back().pts + 40;
  const std::vector<SegmentRange> ranges = PlanByLength(pictures, end, 40 * 45, 30);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].start, 0);
  EXPECT_EQ(ranges[1].start, 40 * 30);  // 45 moves to the nearest multiple of 30 that is key
  EXPECT_EQ(ranges[0].pictures + ranges[1].pictures, 100);
  // A period that no key picture meets leaves one range.
  EXPECT_EQ(PlanByLength(Pictures(100, 7), end, 40 * 20, 5).size(), 3u);
  EXPECT_EQ(PlanByLength(Pictures(100, 50), end, 40 * 20, 33).size(), 1u);
}

// Ranges of lengths given in turn: each boundary is the key picture nearest to where the
// lengths before it end (not to where the range before it, moved to a key, begins plus its
// length), none makes a range shorter than the shortest, and a period keeps its multiples.
TEST(SegmentPlanLengthsTest, BoundariesFollowTheSumsOfTheLengths) {
  const std::vector<IndexedPicture> pictures = Pictures(100, 10);
  const int64_t end = pictures.back().pts + 40;
  const std::vector<int64_t> lengths{40 * 35, 40 * 25, 40 * 20, 40 * 20};
  const auto starts = [&](int64_t shortest, int64_t period,
                          const std::vector<int64_t>& asked) {
    std::vector<int64_t> at;
    int64_t covered = 0;
    for (const SegmentRange& r : PlanByLengths(pictures, end, asked, 40 * shortest, period)) {
      at.push_back(r.start / 40);
      covered += r.pictures;
    }
    EXPECT_EQ(covered, 100);
    return at;
  };
  // 35 ties between 30 and 40 (the earlier), 60 and 80 are keys.
  EXPECT_EQ(starts(1, 1, lengths), (std::vector<int64_t>{0, 30, 60, 80}));
  // No range under 25 pictures: 80 and 70 are too close to 60, so the last takes 40.
  EXPECT_EQ(starts(25, 1, lengths), (std::vector<int64_t>{0, 30, 60}));
  // Nor a last one: 90 and 80 would leave 10 and 20.
  EXPECT_EQ(starts(21, 1, {40 * 35, 40 * 55, 40 * 10}), (std::vector<int64_t>{0, 30}));
  // Multiples of 30 only: 80 moves to 90.
  EXPECT_EQ(starts(1, 30, lengths), (std::vector<int64_t>{0, 30, 60, 90}));
  EXPECT_EQ(PlanByLengths(pictures, end, {40 * 100}, 40, 1).size(), 1u);
}

}  // namespace
