#include "output/SegmentStream.h"

#include <algorithm>
#include <cmath>

#include "segments/SegmentFile.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegError.h"

bool CSegmentStream::Open(std::string* why) {
  const AVFormatApi& avformat = GetAVFormatApi();
  AVFormatContext* opened = nullptr;
  // Without reading the streams' description ahead (which would take seconds of the
  // stream): the header's parameters are those the join needs.
  // FFmpeg's pipe protocol reads the descriptor and leaves it open.
  const std::string url =
      descriptor_ >= 0 ? "pipe:" + std::to_string(descriptor_) : "file:" + path_;
  if (const int result = avformat.avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
      result < 0) {
    *why = "cannot be read: " + FFmpegErrorText(GetAVUtilApi(), result);
    return false;
  }
  input_.reset(opened);
  for (unsigned i = 0; i < opened->nb_streams && streamIndex_ < 0; ++i) {
    if (opened->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) streamIndex_ = int32_t(i);
  }
  if (streamIndex_ < 0) {
    *why = "holds no video stream";
    return false;
  }
  // An avcC header says the NAL length size in its fifth byte; the join checks the rest.
  const AVCodecParameters& codec = *Stream().codecpar;
  if (codec.extradata_size >= 5) lengthSize_ = (codec.extradata[4] & 3) + 1;
  return true;
}

int64_t CSegmentStream::ShownBefore(int64_t pts) const {
  return std::lower_bound(times_.begin(), times_.end(), pts) - times_.begin();
}

bool CSegmentStream::HeadIsCertain() const {
  return !held_.empty() && ShownBefore(held_.front().packet->pts) <= read_ - 1 - reorder_;
}

void CSegmentStream::ReadOne() {
  PacketPtr packet(GetAVCodecApi().av_packet_alloc());
  if (!packet) {
    refusal_ = "cannot be read: out of memory";
    return;
  }
  for (;;) {
    if (GetAVFormatApi().av_read_frame(input_.get(), packet.get()) < 0) {
      ended_ = true;
      cut_ = cut_ || !finished_ || !finished_();
      return;
    }
    if (packet->stream_index == streamIndex_) break;
    GetAVCodecApi().av_packet_unref(packet.get());
  }
  bool idr = false;
  if (!ReadNalUnits(*packet, lengthSize_, &idr) || packet->pts == AV_NOPTS_VALUE) {
    ended_ = cut_ = true;  // cut off in the middle of a picture
    return;
  }
  if (read_ == 0) {
    if (!idr) {
      refusal_ = "does not start with an IDR picture";
      return;
    }
    // The transcoder's first decode time is its reorder count of frames before the time.
    if (packet->dts != AV_NOPTS_VALUE && packet->duration > 0 && packet->dts < packet->pts) {
      const double frames = static_cast<double>(packet->pts - packet->dts) /
                            static_cast<double>(packet->duration);
      reorder_ = static_cast<int32_t>(std::lround(frames));
    }
    reorder_ = std::max(reorder_, Stream().codecpar->video_delay);
  }
  const int64_t pts = packet->pts;
  const auto at = std::lower_bound(times_.begin(), times_.end(), pts);
  if (pts <= latestGiven_ || (at != times_.end() && *at == pts)) {
    refusal_ = "shows a picture before one decoded earlier, more than the " +
               std::to_string(reorder_) + " places its stream allows";
    return;
  }
  times_.insert(at, pts);
  held_.push_back(Held{std::move(packet), read_++});
  if (held_.size() > kMaxHeld) {
    refusal_ = "reorders more than " + std::to_string(kMaxHeld) + " pictures";
  }
}

CSegmentStream::Read CSegmentStream::Next(PacketPtr* packet, int64_t* shown, std::string* why) {
  while (refusal_.empty() && !HeadIsCertain() && !ended_) ReadOne();
  if (!refusal_.empty()) {
    *why = refusal_;
    return Read::kRefused;
  }
  // At a clean end every place is certain; after a cut only those the promise gives.
  if (held_.empty() || (!HeadIsCertain() && cut_)) return Read::kEnd;
  Held& head = held_.front();
  *shown = ShownBefore(head.packet->pts);
  latestGiven_ = std::max(latestGiven_, head.packet->pts);
  std::swap(*packet, head.packet);
  held_.pop_front();
  return Read::kPicture;
}

void CSegmentStream::Drain() {
  held_.clear();
  PacketPtr packet(GetAVCodecApi().av_packet_alloc());
  while (!ended_ && packet && input_ &&
         GetAVFormatApi().av_read_frame(input_.get(), packet.get()) >= 0) {
    GetAVCodecApi().av_packet_unref(packet.get());
  }
  ended_ = true;
}
