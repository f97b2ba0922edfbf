#include "segments/SegmentPlan.h"

#include <algorithm>

namespace {

// The ranges from the boundaries wanted: each moved to the key picture nearest it (ties
// to the earlier) whose position is a multiple of `period`, none twice and none at the
// first picture; no range shorter than `shortest` ticks, but for the only one.
std::vector<SegmentRange> RangesAt(const std::vector<IndexedPicture>& pictures, int64_t end,
                                   const std::vector<int64_t>& wanted, int64_t period = 1,
                                   int64_t shortest = 1) {
  std::vector<int64_t> keys;
  for (size_t i = 1; i < pictures.size(); ++i) {
    if (pictures[i].key && static_cast<int64_t>(i) % period == 0) keys.push_back(pictures[i].pts);
  }
  std::vector<int64_t> starts{pictures.front().pts};
  for (const int64_t want : wanted) {
    const auto after = std::lower_bound(keys.begin(), keys.end(), want);
    int64_t best = 0;
    bool found = false;
    for (auto it : {after == keys.begin() ? keys.end() : after - 1, after}) {
      if (it == keys.end() || *it - starts.back() < shortest || end - *it < shortest) continue;
      const int64_t distance = *it > want ? *it - want : want - *it;
      if (!found || distance < (best > want ? best - want : want - best)) best = *it;
      found = true;
    }
    if (found) starts.push_back(best);
  }
  std::vector<SegmentRange> ranges;
  size_t picture = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    SegmentRange range{starts[i], i + 1 < starts.size() ? starts[i + 1] : end, 0};
    while (picture < pictures.size() && pictures[picture].pts < range.end) {
      ++range.pictures;
      ++picture;
    }
    ranges.push_back(range);
  }
  return ranges;
}

}  // namespace

std::vector<SegmentRange> PlanByCount(const std::vector<IndexedPicture>& pictures, int64_t end,
                                      int64_t count) {
  if (pictures.empty()) return {};
  const int64_t first = pictures.front().pts;
  const __int128 span = end - first;
  std::vector<int64_t> wanted;
  for (int64_t k = 1; k < count; ++k) {
    wanted.push_back(first + static_cast<int64_t>(span * k / count));
  }
  return RangesAt(pictures, end, wanted);
}

std::vector<SegmentRange> PlanByLength(const std::vector<IndexedPicture>& pictures,
                                       int64_t end, int64_t length, int64_t period) {
  if (pictures.empty()) return {};
  const int64_t first = pictures.front().pts;
  std::vector<int64_t> wanted;
  // A last piece shorter than half a length joins the one before.
  for (int64_t at = first + length; at < end - length / 2; at += length) wanted.push_back(at);
  return RangesAt(pictures, end, wanted, std::max<int64_t>(period, 1));
}

std::vector<SegmentRange> PlanByLengths(const std::vector<IndexedPicture>& pictures,
                                        int64_t end, const std::vector<int64_t>& lengths,
                                        int64_t shortest, int64_t period) {
  if (pictures.empty()) return {};
  std::vector<int64_t> wanted;
  int64_t at = pictures.front().pts;
  for (size_t i = 0; i + 1 < lengths.size(); ++i) wanted.push_back(at += lengths[i]);
  return RangesAt(pictures, end, wanted, std::max<int64_t>(period, 1),
                  std::max<int64_t>(shortest, 1));
}
