/*
 * Reads a video stream's packets once and builds from them a table of its pictures in showing
 * order. Where the clock steps back, a new run begins; times are sorted and unique only within a
 * run, so the lookups search run by run. Reading collects the pictures and run starts, then
 * SortRuns orders them, and MeasureRuns needs that order and the stream's end to lay the runs one
 * after another. Conversions between ticks and microseconds share the origin that reading sets
 * last.
 */
#include "segments/PictureIndex.h"

#include <algorithm>

#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

// Reads the input to its end, so a caller that wants its packets afterwards has to seek back. A
// negative `streamIndex` lets FFmpeg choose; its error code is negative too and is caught by the
// range check.
bool CPictureIndex::Read(AVFormatContext& input, int32_t streamIndex, std::string* why) {
  const AVFormatApi& avformat = GetAVFormatApi();
  const AVCodecApi& avcodec = GetAVCodecApi();
  const AVUtilApi& avutil = GetAVUtilApi();
  if (streamIndex < 0) {
    streamIndex = avformat.av_find_best_stream(&input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  }
  if (streamIndex < 0 || streamIndex >= static_cast<int32_t>(input.nb_streams) ||
      input.streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    *why = "no video stream";
    return false;
  }
  streamIndex_ = streamIndex;
  timeBase_ = input.streams[streamIndex]->time_base;
  PacketPtr packet(avcodec.av_packet_alloc());
  if (!packet) {
    *why = "out of memory";
    return false;
  }
  int64_t lastPts = AV_NOPTS_VALUE;  // the latest picture's, and its packet's duration
  int64_t lastDuration = 0;
  int64_t lastDts = AV_NOPTS_VALUE;
  // One second in ticks. Without decode times, presentation times step back a little through
  // reordering, so only a drop of more than this counts as a clock step.
  const int64_t second = avutil.av_rescale_q(1, AVRational{1, 1}, timeBase_);
  bool untimed = false;
  std::vector<size_t> starts{0};  // of each run, in reading order
  // Each run's first packet's time where it is a key picture, else none.
  std::vector<int64_t> keyStarts{AV_NOPTS_VALUE};
  while (avformat.av_read_frame(&input, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex) {
      const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      bool stepped = false;
      if (packet->dts != AV_NOPTS_VALUE) {
        stepped = lastDts != AV_NOPTS_VALUE && packet->dts < lastDts;
        if (stepped) NoteStepBack(lastDts, packet->dts);
        lastDts = packet->dts;
      } else if (pts != AV_NOPTS_VALUE && lastPts != AV_NOPTS_VALUE && pts < lastPts - second) {
        stepped = true;
        NoteStepBack(lastPts, pts);
      }
      const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      // A step before the current run has any picture opens no new one, so no run is empty.
      // `starts` and `keyStarts` grow together and share their indices.
      if (stepped && pictures_.size() > starts.back()) {
        starts.push_back(pictures_.size());
        keyStarts.push_back(key ? pts : AV_NOPTS_VALUE);
        lastPts = AV_NOPTS_VALUE;  // the latest of the new run
      }
      if (pts == AV_NOPTS_VALUE) untimed = true;
      else pictures_.push_back(IndexedPicture{pts, key, packet->pos});
      // Packets come in decode order, so the last one read need not be the last shown; the
      // duration kept is that of the run's latest picture.
      if (pts != AV_NOPTS_VALUE && (lastPts == AV_NOPTS_VALUE || pts > lastPts)) {
        lastPts = pts;
        lastDuration = packet->duration;
      }
    }
    avcodec.av_packet_unref(packet.get());
  }
  if (untimed) {
    *why = "a picture of video stream " + std::to_string(streamIndex) + " has no time";
    return false;
  }
  if (pictures_.empty()) {
    *why = "video stream " + std::to_string(streamIndex) + " has no pictures";
    return false;
  }
  SortRuns(starts);
  const size_t n = pictures_.size();
  int64_t step = lastDuration;
  // Without a duration, the last gap serves: pictures at 3000 and 6000 give an end of 9000.
  if (step <= 0) step = n > 1 ? pictures_[n - 1].pts - pictures_[n - 2].pts : 1;
  end_ = pictures_.back().pts + std::max<int64_t>(step, 1);
  MeasureRuns(keyStarts);
  // MicrosecondsAt subtracts the origin, so it must be zero while the origin itself is computed.
  originUs_ = 0;
  originUs_ = input.start_time == AV_NOPTS_VALUE ? MicrosecondsAt(First()) : input.start_time;
  return true;
}

void CPictureIndex::SortRuns(const std::vector<size_t>& starts) {
  std::vector<IndexedPicture> sorted;
  sorted.reserve(pictures_.size());
  runs_.clear();
  for (size_t r = 0; r < starts.size(); ++r) {
    const auto begin = pictures_.begin() + static_cast<std::ptrdiff_t>(starts[r]);
    const auto end = r + 1 < starts.size()
                         ? pictures_.begin() + static_cast<std::ptrdiff_t>(starts[r + 1])
                         : pictures_.end();
    std::stable_sort(begin, end, [](const IndexedPicture& a, const IndexedPicture& b) {
      return a.pts < b.pts;
    });
    // Counted after duplicates are merged, so it can be lower than the run's position in `starts`.
    runs_.push_back(ClockRun{sorted.size(), 0, false});
    // One picture per time within a run: a key flag on either copy counts.
    for (auto it = begin; it != end; ++it) {
      // The first test keeps a run's first picture from merging with an equal time at the end of
      // the run before.
      if (sorted.size() > runs_.back().first && sorted.back().pts == it->pts) {
        sorted.back().key |= it->key;
      } else {
        sorted.push_back(*it);
      }
    }
  }
  pictures_ = std::move(sorted);
}

void CPictureIndex::MeasureRuns(const std::vector<int64_t>& keyStarts) {
  for (size_t r = 0; r < runs_.size(); ++r) {
    ClockRun& run = runs_[r];
    const IndexedPicture& first = pictures_[run.first];
    if (r + 1 == runs_.size()) {
      run.end = end_;
    } else {
      // Its last picture lasts as long as the step before it.
      const size_t last = runs_[r + 1].first - 1;
      const int64_t step = last > run.first ? pictures_[last].pts - pictures_[last - 1].pts : 1;
      run.end = pictures_[last].pts + std::max<int64_t>(step, 1);
    }
    if (r == 0) continue;
    // Its first packet was a key one, the earliest picture of the run, and before the
    // last picture of the run before.
    run.separate = keyStarts[r] != AV_NOPTS_VALUE && keyStarts[r] == first.pts &&
                   first.pts < pictures_[run.first - 1].pts;
    // Makes this run begin where the one before ends: if run 0 ends at 9000 with shift 0 and this
    // one starts at 1000, the shift is 8000.
    run.shift = runs_[r - 1].shift + runs_[r - 1].end - first.pts;
  }
}

size_t CPictureIndex::RunOf(int64_t picture) const {
  const auto after = std::upper_bound(
      runs_.begin(), runs_.end(), picture,
      [](int64_t value, const ClockRun& run) { return value < static_cast<int64_t>(run.first); });
  // With runs starting at 0 and 100, picture 99 gives run 0 and picture 100 run 1.
  return after == runs_.begin() ? 0 : static_cast<size_t>(after - runs_.begin()) - 1;
}

void CPictureIndex::NoteStepBack(int64_t from, int64_t to) {
  if (stepsBack_) return;
  stepsBack_ = true;
  stepFrom_ = from;
  stepTo_ = to;
}

int64_t CPictureIndex::MicrosecondsAt(int64_t pts) const {
  const __int128 scaled = static_cast<__int128>(pts) * timeBase_.num * 1000000;
  __int128 us = scaled / timeBase_.den;
  // Division truncates toward zero; this makes it round down for negative times too: tick -1 at
  // 1/90000 gives -12, not -11.
  if (scaled % timeBase_.den != 0 && scaled < 0) --us;
  return static_cast<int64_t>(us) - originUs_;
}

int64_t CPictureIndex::TicksAt(int64_t microseconds) const {
  return GetAVUtilApi().av_rescale_q(microseconds + originUs_, AVRational{1, 1000000}, timeBase_);
}

// Returns the nearest picture at most `tolerance` ticks away, from the first run that has one,
// even if a later run holds a closer one; -1 if none does.
int64_t CPictureIndex::Find(int64_t pts, int64_t tolerance) const {
  for (size_t r = 0; r < runs_.size(); ++r) {
    const auto from = pictures_.begin() + static_cast<std::ptrdiff_t>(runs_[r].first);
    const auto to = r + 1 < runs_.size()
                        ? pictures_.begin() + static_cast<std::ptrdiff_t>(runs_[r + 1].first)
                        : pictures_.end();
    const auto at = std::lower_bound(
        from, to, pts, [](const IndexedPicture& p, int64_t value) { return p.pts < value; });
    int64_t best = -1;
    int64_t distance = tolerance + 1;
    // Only the neighbours on either side of `pts` can be nearest. On a tie the later one wins,
    // being tried first.
    for (auto it : {at, at == from ? at : at - 1}) {
      if (it == to) continue;
      const int64_t d = it->pts > pts ? it->pts - pts : pts - it->pts;
      if (d < distance) {
        distance = d;
        best = it - pictures_.begin();
      }
    }
    if (best >= 0) return best;
  }
  return -1;
}
