/*
 * Describe opens the segment and hands it to Read, which takes the first video stream, has
 * DescribeStream check and store its parameters, and then walks the packets to collect their times
 * and the order they are shown in. DescribeStream has to come before the packets, since the NAL
 * length size used to check the first one is taken from the extradata it stores. ReadNalUnits
 * looks no deeper than each unit's length and header byte.
 */
#include "segments/SegmentFile.h"

#include <algorithm>
#include <numeric>

#include "segments/OpenInput.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

bool ReadNalUnits(const AVPacket& packet, int lengthSize, bool* idr) {
  int64_t at = 0;
  if (idr != nullptr) *idr = false;
  while (at < packet.size) {
    if (at + lengthSize > packet.size) return false;
    int64_t length = 0;
    // The length is big-endian: with four length bytes, 00 00 01 02 gives 258.
    for (int i = 0; i < lengthSize; ++i) length = (length << 8) | packet.data[at + i];
    at += lengthSize;
    // An empty unit or one reaching past the packet is refused here, so the header byte read next
    // lies within the data.
    if (length <= 0 || at + length > packet.size) return false;
    if (idr != nullptr && (packet.data[at] & 0x1f) == 5) *idr = true;
    at += length;
  }
  return packet.size > 0;
}

bool CSegmentFile::DescribeStream(const AVStream& stream, std::string* why) {
  const AVCodecParameters& codec = *stream.codecpar;
  if (codec.codec_id != AV_CODEC_ID_H264) {
    *why = std::string("holds ") + GetAVCodecApi().avcodec_get_name(codec.codec_id) +
           " video, not H.264";
    return false;
  }
  // avcC: version 1, then the profile, ..., and the NAL length size in the fifth byte.
  if (codec.extradata_size < 7 || codec.extradata[0] != 1) {
    *why = "carries no parameter sets in its header (not an MP4 or Matroska segment)";
    return false;
  }
  streamIndex_ = stream.index;
  timeBase_ = stream.time_base;
  width_ = codec.width;
  height_ = codec.height;
  profile_ = codec.profile;
  reorderDepth_ = std::max(codec.video_delay, 0);
  extradata_.assign(codec.extradata, codec.extradata + codec.extradata_size);
  return true;
}

bool CSegmentFile::Describe(std::string* why) {
  InputContextPtr input = OpenInput(path_, why);
  return input && Read(*input, why);
}

bool CSegmentFile::Read(AVFormatContext& input, std::string* why) {
  for (unsigned i = 0; i < input.nb_streams && streamIndex_ < 0; ++i) {
    if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) streamIndex_ = int32_t(i);
  }
  if (streamIndex_ < 0) {
    *why = "holds no video stream";
    return false;
  }
  if (!DescribeStream(*input.streams[streamIndex_], why)) return false;
  // The low two bits hold the size less one: 0xFF gives 3 + 1 = 4 bytes.
  const int lengthSize = (extradata_[4] & 3) + 1;

  PacketPtr packet(GetAVCodecApi().av_packet_alloc());
  if (!packet) {
    *why = "cannot be read: out of memory";
    return false;
  }
  while (GetAVFormatApi().av_read_frame(&input, packet.get()) >= 0) {
    if (packet->stream_index == streamIndex_) {
      bool idr = false;
      // Nothing is stored before the first packet of the stream, so this test runs on that packet
      // alone.
      if (packets_.empty() && (!ReadNalUnits(*packet, lengthSize, &idr) || !idr)) {
        *why = "does not start with an IDR picture";
        return false;
      }
      const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (pts == AV_NOPTS_VALUE) {
        *why = "has a picture without a time";
        return false;
      }
      const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : pts;
      packets_.push_back(SegmentPacket{pts, dts, packet->duration});
    }
    GetAVCodecApi().av_packet_unref(packet.get());
  }
  if (packets_.empty()) {
    *why = "holds no pictures";
    return false;
  }
  // Positions are sorted, not packets, which stay in decode order: times 0, 3, 1, 2 give 0, 2, 3,
  // 1.
  showOrder_.resize(packets_.size());
  std::iota(showOrder_.begin(), showOrder_.end(), size_t{0});
  std::stable_sort(showOrder_.begin(), showOrder_.end(),
                   [this](size_t a, size_t b) { return packets_[a].pts < packets_[b].pts; });
  return true;
}
