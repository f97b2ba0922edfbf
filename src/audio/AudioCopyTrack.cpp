#include "audio/AudioCopyTrack.h"

#include <algorithm>
#include <cstring>

namespace {
bool Named(const AVOutputFormat& format, const char* name) {
  return format.name && std::strcmp(format.name, name) == 0;
}
}  // namespace

namespace {
bool Takes(const AVOutputFormat& output, AVCodecID id) {
  if (GetAVFormatApi().avformat_query_codec(&output, id, FF_COMPLIANCE_NORMAL) != 1) return false;
  if (Named(output, "mp4")) {
    return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 ||
           id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3 ||
           id == AV_CODEC_ID_ALAC;
  }
  if (Named(output, "flv")) return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3;
  return true;
}
}  // namespace

bool ContainerTakes(const AVOutputFormat& output, const AVCodecParameters& codec) {
  return Takes(output, codec.codec_id);
}

bool ContainerTakes(const char* muxer, const char* codec) {
  if (!muxer || !codec) return false;
  const AVOutputFormat* output = GetAVFormatApi().av_guess_format(muxer, nullptr, nullptr);
  const AVCodecDescriptor* described = GetAVCodecApi().avcodec_descriptor_get_by_name(codec);
  return output && described && Takes(*output, described->id);
}

bool CAudioCopyTrack::Prepare(const AVFormatContext& context, std::string* why) {
  if (ContainerTakes(*context.oformat, *source.codecpar)) return true;
  *why = std::string("the container does not take ") +
         GetAVCodecApi().avcodec_get_name(source.codecpar->codec_id);
  return false;
}

bool CAudioCopyTrack::Describe(AVStream& stream) {
  if (GetAVCodecApi().avcodec_parameters_copy(stream.codecpar, source.codecpar) < 0) return false;
  stream.codecpar->codec_tag = 0;  // the output's own tag for the codec
  stream.time_base = source.time_base;
  return true;
}

void CAudioCopyTrack::Take(const AVPacket& packet) {
  if (failed || (packet.flags & AV_PKT_FLAG_CORRUPT)) return;
  const int64_t start = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  // A packet that straddles the origin is kept, starting before 0: MP4 gives it an edit
  // list that skips the part before the picture, Matroska and FLV move every stream by
  // the same fraction of a packet. Only packets that end by the origin are cut.
  if (start == AV_NOPTS_VALUE) return;
  const int64_t end = start + std::max<int64_t>(packet.duration, 0);
  if (end <= origin && (packet.duration > 0 || start < origin)) return;
  PacketPtr copy(GetAVCodecApi().av_packet_alloc());
  if (!copy || GetAVCodecApi().av_packet_ref(copy.get(), &packet) < 0) return;
  copy->pts = start - origin;
  copy->dts = packet.dts != AV_NOPTS_VALUE ? packet.dts - origin : copy->pts;
  pending.push_back(std::move(copy));
}

void CAudioCopyTrack::Advance(int64_t end, AVRational base) {
  const int64_t limit = ToSource(end, base);
  while (!failed && !pending.empty() && pending.front()->pts < limit) {
    Write(*pending.front(), source.time_base);
    pending.pop_front();
  }
}

void CAudioCopyTrack::Finish(int64_t end, AVRational base) {
  Advance(end, base);
  pending.clear();
}
