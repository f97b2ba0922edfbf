// A source audio stream copied packet by packet. A packet is kept when it ends after the
// origin: one that straddles the first picture keeps its time before 0, which MP4 writes as
// an edit list (the player skips the part before the picture) and Matroska and FLV, which
// cannot start a stream before 0, by moving every stream later by less than one packet,
// which keeps them in sync. At the end, a packet that starts before the video's end is
// kept whole, so the audio may outlast the video by less than one packet. Packets
// the demuxer marks corrupt and packets without a time are skipped.
//
// A stream holds the parameters its first packets have: its decoder is configured once
// (MP4, Matroska and FLV store one configuration per stream). A source whose sound changes
// midway (recordings joined end to end, a broadcast that switches programme) would put
// packets into it that do not decode, or that the muxer refuses. The track watches for
// that change: a packet whose ADTS header (AAC) gives another object type, rate or
// channel configuration than the stream's first, or whose frame header (MP1, MP2, MP3)
// another rate or channel count, a packet with new codec configuration
// (new extradata) or parameter-change side data that differ from the stream's, and the
// demuxer's own parameters for the stream (codec, rate, channels) changing. From the first
// such packet on the track copies no more: it decodes the source, converts the sound to
// the stream's rate and layout and encodes it in the stream's codec (CAudioEncodeTrack's
// Continue), so that the whole stream decodes at its own parameters and keeps its times.
// The encoder's configuration must be the stream's (for AAC-LC FFmpeg's encoder at the same
// rate and channels gives it): where the codec has no encoder, or its configuration differs
// (HE-AAC, codecs whose configuration carries more than rate and channels), the stream
// ends at the change with a log line, rather than take packets that do not decode there.
// The switch is for good: later packets are encoded whatever their parameters.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "audio/AacConfig.h"
#include "audio/AudioTimeline.h"
#include "audio/AudioTrack.h"
#include "audio/MpegAudioHeader.h"

// True when `output`'s muxer takes this codec as it is: in FFmpeg's list for the container,
// and for MP4 one of AAC, MP3, MP2, Opus, AC-3, E-AC-3 and ALAC (FFmpeg refuses others in its
// list, such as FLAC and TrueHD, as experimental when it writes the header), for FLV AAC or
// MP3 (its other codecs go at three sample rates only).
bool ContainerTakes(const AVOutputFormat& output, const AVCodecParameters& codec);

// The same answer for the muxer and the codec as FFmpeg names them ("matroska", "s302m"),
// for a caller that knows a stream by its description only (the vandrel command says from
// it what becomes of each stream); false for a name FFmpeg does not know.
bool ContainerTakes(const char* muxer, const char* codec);

class CAudioEncodeTrack;

class CAudioCopyTrack : public CAudioTrack {
 public:
  // `bitrate`: what the sound is encoded at after a change, when the stream does not say
  // its own (bits per second).
  CAudioCopyTrack(const AVStream& source, int64_t bitrate);
  ~CAudioCopyTrack() override;

  void Take(const AVPacket& packet) override;
  // Dropped while copying; encoded (and trimmed) once the sound changed, or when it is
  // the packet that changes it.
  void TakeOverlap(const AVPacket& packet) override;
  void Advance(int64_t end, AVRational base) override;
  void Finish(int64_t end, AVRational base) override;

 private:
  bool Prepare(const AVFormatContext& output, std::string* why) override;
  bool Describe(AVStream& stream) override;
  // What `packet` changes of the stream's parameters ("44100 Hz → 22050 Hz"), "" when
  // nothing; the first packet's ADTS header becomes the stream's.
  std::string ChangeIn(const AVPacket& packet);
  std::string AacChange(const AVPacket& packet);
  std::string MpegAudioChange(const AVPacket& packet);
  // From `packet` (which changed `what`) on, the sound is encoded; the track fails,
  // saying why, where the stream's codec cannot be carried on so.
  void Switch(const AVPacket& packet, const std::string& what);
  // True when `encoder`'s packets decode as the stream's; else `why` says how not.
  bool Fits(const AVCodecContext& encoder, std::string* why) const;

  int64_t bitrate;
  // The stream's parameters, as copying began.
  AVCodecID codec = AV_CODEC_ID_NONE;
  int rate = 0;
  int channels = 0;
  int profile = 0;
  bool aacKnown = false;  // `aac` holds the stream's AAC configuration
  AacConfig aac;
  bool adts = false;        // the packets carry ADTS headers
  bool mpegKnown = false;   // `mpeg` holds an MPEG audio stream's first frame's format
  MpegAudioFormat mpeg;
  bool ended = false;       // the sound changed and could not be carried on
  bool copiedAny = false;   // a packet has been kept
  int64_t copiedEnd = 0;    // where the last kept packet ends, after the origin
  bool limitKnown = false;  // the video's end so far, as Advance gave it
  int64_t limitEnd = 0;
  AVRational limitBase{1, 1};
  // Moves a packet that repeats a time or overlaps the one before after it, for the
  // muxers; the times the carrier gives are otherwise continuous.
  CAudioTimeline overlaps;
  // Taken and not yet written, times shifted, in the source's time base.
  std::deque<PacketPtr> pending;
  // After a change: what carries the sound on.
  std::unique_ptr<CAudioEncodeTrack> rest;
};
