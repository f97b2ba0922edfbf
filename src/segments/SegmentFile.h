// One segment to be joined: an H.264 video stream, as the transcoder writes a range of its
// source. Describe reads it through once, without decoding, and keeps what the join checks
// and needs: the stream's parameters and parameter sets, and each packet's times in
// reading (decode) order.
//
// A segment holds one video stream (other streams are ignored) and starts with an IDR
// picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/rational.h>
}

struct AVPacket;

// The NAL units of an H.264 packet as MP4 and Matroska hold them (each after a length of
// `lengthSize` bytes): true when they fill the packet exactly, none empty; `idr`, when
// given, says whether one of them is an IDR slice (type 5).
bool ReadNalUnits(const AVPacket& packet, int lengthSize, bool* idr);

struct SegmentPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  int64_t duration = 0;
};

class CSegmentFile {
 public:
  explicit CSegmentFile(std::string path) : path_(std::move(path)) {}

  // Reads the file. False, with `why` set (a sentence without the file's name), when it
  // cannot be opened, holds no H.264 stream, or does not start with an IDR picture.
  bool Describe(std::string* why);
  // Takes the description of `stream` (its header only, no packets), as Describe checks
  // it: for a segment read while it is written (CSegmentStream). Its profile may be unknown
  // (FF_PROFILE_UNKNOWN) then, as the header does not say it apart from the parameter sets.
  bool DescribeStream(const struct AVStream& stream, std::string* why);

  const std::string& Path() const { return path_; }
  int32_t StreamIndex() const { return streamIndex_; }
  AVRational TimeBase() const { return timeBase_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Profile() const { return profile_; }
  const std::vector<uint8_t>& ParameterSets() const { return extradata_; }
  // The pictures a decoder holds back to show them in order (the stream's own count).
  int32_t ReorderDepth() const { return reorderDepth_; }
  // In decode order.
  const std::vector<SegmentPacket>& Packets() const { return packets_; }
  // The positions in Packets() in presentation order.
  const std::vector<size_t>& ShowOrder() const { return showOrder_; }

 private:
  bool Read(struct AVFormatContext& input, std::string* why);

  std::string path_;
  int32_t streamIndex_ = -1;
  AVRational timeBase_{1, 1};
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t profile_ = 0;
  int32_t reorderDepth_ = 0;
  std::vector<uint8_t> extradata_;
  std::vector<SegmentPacket> packets_;
  std::vector<size_t> showOrder_;
};
