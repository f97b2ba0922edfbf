#include "segments/SegmentPlan.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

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

std::vector<SegmentRange> PlanByRuns(const CPictureIndex& index,
                                     const std::vector<int64_t>& lengths, int64_t shortest,
                                     int64_t period) {
  const std::vector<IndexedPicture>& pictures = index.Pictures();
  const std::vector<ClockRun>& runs = index.Runs();
  if (runs.size() <= 1) return PlanByLengths(pictures, index.End(), lengths, shortest, period);
  // The boundaries, on the runs laid one after another.
  std::vector<int64_t> laid;
  int64_t at = pictures.front().pts;
  for (size_t i = 0; i + 1 < lengths.size(); ++i) laid.push_back(at += lengths[i]);
  std::vector<SegmentRange> plan;
  for (size_t r = 0; r < runs.size(); ++r) {
    const size_t end = r + 1 < runs.size() ? runs[r + 1].first : pictures.size();
    const auto picture = [&pictures](size_t i) {
      return pictures.begin() + static_cast<std::ptrdiff_t>(i);
    };
    const std::vector<IndexedPicture> run(picture(runs[r].first), picture(end));
    // The run's own lengths up to each boundary within it; the last takes the rest.
    std::vector<int64_t> own;
    int64_t from = run.front().pts;
    for (const int64_t boundary : laid) {
      const int64_t local = boundary - runs[r].shift;
      if (local <= from || local >= runs[r].end) continue;
      own.push_back(local - from);
      from = local;
    }
    own.push_back(runs[r].end - from);
    for (const SegmentRange& range : PlanByLengths(run, runs[r].end, own, shortest, period)) {
      plan.push_back(range);
    }
  }
  return plan;
}

bool RunsReadApart(const AVFormatContext& input, const CPictureIndex& index, std::string* why) {
  // Formats that keep a stream's clock as broadcast (MPEG-TS and -PS) mark that it may
  // jump; others seek by their own index of times, or not by bytes at all.
  if ((input.iformat->flags & AVFMT_TS_DISCONT) == 0 ||
      (input.iformat->flags & AVFMT_NO_BYTE_SEEK) != 0) {
    *why = std::string("its format (") + input.iformat->name + ") reads from a byte on by times";
    return false;
  }
  for (const IndexedPicture& picture : index.Pictures()) {
    if (picture.pos < 0) {
      *why = "a packet of its video stream does not say where it lies in the file";
      return false;
    }
  }
  const std::vector<ClockRun>& runs = index.Runs();
  for (size_t r = 1; r < runs.size(); ++r) {
    if (!runs[r].separate) {
      *why = "a picture after the step is decoded from pictures before it";
      return false;
    }
  }
  return true;
}

SourceRange ReadFromBytes(const CPictureIndex& index, int64_t first, SourceRange times) {
  const std::vector<IndexedPicture>& pictures = index.Pictures();
  // The first range reads the input from its first byte, as the whole source is read.
  times.fromByte = first == 0 ? 0 : pictures[static_cast<size_t>(first)].pos;
  times.run = 0;
  times.leadInFromByte = -1;
  for (int64_t j = first - kLeadInPictures; j >= 0; --j) {
    if (!pictures[static_cast<size_t>(j)].key) continue;
    times.leadInFromByte = pictures[static_cast<size_t>(j)].pos;
    times.leadInRun = static_cast<int32_t>(index.RunOf(first) - index.RunOf(j));
    break;
  }
  return times;
}
