#include "segments/PictureIndex.h"

#include <algorithm>

#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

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
  const int64_t second = avutil.av_rescale_q(1, AVRational{1, 1}, timeBase_);
  bool untimed = false;
  while (avformat.av_read_frame(&input, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex) {
      const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (packet->dts != AV_NOPTS_VALUE) {
        if (lastDts != AV_NOPTS_VALUE && packet->dts < lastDts) NoteStepBack(lastDts, packet->dts);
        lastDts = packet->dts;
      } else if (pts != AV_NOPTS_VALUE && lastPts != AV_NOPTS_VALUE && pts < lastPts - second) {
        NoteStepBack(lastPts, pts);
      }
      if (pts == AV_NOPTS_VALUE) untimed = true;
      else pictures_.push_back(IndexedPicture{pts, (packet->flags & AV_PKT_FLAG_KEY) != 0});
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
  std::stable_sort(pictures_.begin(), pictures_.end(),
                   [](const IndexedPicture& a, const IndexedPicture& b) { return a.pts < b.pts; });
  // One picture per time: a key flag on either copy counts.
  std::vector<IndexedPicture> unique;
  for (const IndexedPicture& p : pictures_) {
    if (!unique.empty() && unique.back().pts == p.pts) unique.back().key |= p.key;
    else unique.push_back(p);
  }
  pictures_ = std::move(unique);
  const size_t n = pictures_.size();
  int64_t step = lastDuration;
  if (step <= 0) step = n > 1 ? pictures_[n - 1].pts - pictures_[n - 2].pts : 1;
  end_ = pictures_.back().pts + std::max<int64_t>(step, 1);
  originUs_ = 0;
  originUs_ = input.start_time == AV_NOPTS_VALUE ? MicrosecondsAt(First()) : input.start_time;
  return true;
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
  if (scaled % timeBase_.den != 0 && scaled < 0) --us;
  return static_cast<int64_t>(us) - originUs_;
}

int64_t CPictureIndex::TicksAt(int64_t microseconds) const {
  return GetAVUtilApi().av_rescale_q(microseconds + originUs_, AVRational{1, 1000000}, timeBase_);
}

int64_t CPictureIndex::Find(int64_t pts, int64_t tolerance) const {
  const auto at = std::lower_bound(
      pictures_.begin(), pictures_.end(), pts,
      [](const IndexedPicture& p, int64_t value) { return p.pts < value; });
  int64_t best = -1;
  int64_t distance = tolerance + 1;
  for (auto it : {at, at == pictures_.begin() ? at : at - 1}) {
    if (it == pictures_.end()) continue;
    const int64_t d = it->pts > pts ? it->pts - pts : pts - it->pts;
    if (d < distance) {
      distance = d;
      best = it - pictures_.begin();
    }
  }
  return best;
}
