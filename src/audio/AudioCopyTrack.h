// A source audio stream copied packet by packet. A packet is kept when it ends after the
// origin: one that straddles the first picture keeps its time before 0, which MP4 writes as
// an edit list (the player skips the part before the picture) and Matroska and FLV, which
// cannot start a stream before 0, by moving every stream later by less than one packet,
// which keeps them in sync. At the end, a packet that starts before the video's end is
// kept whole, so the audio may outlast the video by less than one packet. Packets
// the demuxer marks corrupt and packets without a time are skipped.
#pragma once

#include <deque>
#include <memory>

#include "audio/AudioTrack.h"

// True when `output`'s muxer takes this codec as it is: FFmpeg's list for the container,
// without the codecs it marks experimental there (FLAC in MP4), and for FLV only the
// sample rates FLV can signal (44.1, 22.05, 11.025 kHz) for codecs other than AAC and MP3.
bool ContainerTakes(const AVOutputFormat& output, const AVCodecParameters& codec);

class CAudioCopyTrack : public CAudioTrack {
 public:
  explicit CAudioCopyTrack(const AVStream& source) : CAudioTrack(source) {}

  void Take(const AVPacket& packet) override;
  void Advance(int64_t end, AVRational base) override;
  void Finish(int64_t end, AVRational base) override;

 private:
  bool Prepare(const AVFormatContext& output, std::string* why) override;
  bool Describe(AVStream& stream) override;

  // Taken and not yet written, times shifted, in the source's time base.
  std::deque<std::unique_ptr<AVPacket, PacketFreer>> pending;
};
