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

// True when `output`'s muxer takes this codec as it is: in FFmpeg's list for the container,
// and for MP4 one of AAC, MP3, MP2, Opus, AC-3, E-AC-3 and ALAC (FFmpeg refuses others in its
// list, such as FLAC and TrueHD, as experimental when it writes the header), for FLV AAC or
// MP3 (its other codecs go at three sample rates only).
bool ContainerTakes(const AVOutputFormat& output, const AVCodecParameters& codec);

// The same answer for the muxer and the codec as FFmpeg names them ("matroska", "s302m"),
// for a caller that knows a stream by its description only (the vandrel command says from
// it what becomes of each stream); false for a name FFmpeg does not know.
bool ContainerTakes(const char* muxer, const char* codec);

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
  std::deque<PacketPtr> pending;
};
