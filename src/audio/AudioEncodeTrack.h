// A source audio stream decoded, converted and encoded to AAC. The encoder takes planar
// float at the source's rate when AAC has it (else 48 kHz) and the source's channel layout
// as far as AAC carries it (AacLayout.h), both as the stream starts. Decoded frames go
// through a filter graph (CAudioFilterGraph) that follows their timestamps: holes become
// silence, overlaps are dropped, and the output starts at the origin, sound before it cut
// and a late start padded. Clock jumps are closed up (CAudioClock), as the pictures' are. A
// frame whose rate, sample format or layout differs from the one before gets a new graph,
// which carries on where the old one ends, so the encoder sees one unbroken run of samples
// at its own rate and layout. Samples at or after the video's end are never encoded (the
// last frame may be a short one). A packet or frame that does not decode or convert is
// skipped (logged once); a stream whose decoder or encoder cannot be opened is not
// carried, and an encoder that fails midway ends the track. Sound more than kAhead past
// the video's end so far is dropped.
//
// The same chain carries on a copied stream whose source changes its parameters midway
// (Continue, used by CAudioCopyTrack): it encodes in the copied stream's own codec, rate and
// layout, into that stream, from where its copied packets end; the encoder's first
// packets, which lie before that (its delay), are dropped, and packets go out framed as the
// copied ones were (with ADTS headers when they had them).
#pragma once

#include <memory>
#include <string>

#include "audio/AacConfig.h"
#include "audio/AudioClock.h"
#include "audio/AudioFilterGraph.h"
#include "audio/AudioTrack.h"

class CAudioEncodeTrack : public CAudioTrack {
 public:
  // How far past the video's end so far sound is converted, in seconds: the longest real
  // gap between pictures and as much again for the source's interleaving. Sound further on
  // is dropped, so that a damaged or far-off timestamp cannot make the resampler fill hours
  // of silence that no picture will ever reach; if the pictures do get there, the dropped
  // stretch becomes silence.
  static constexpr int64_t kAhead = 20;

  // `bitrate` is AAC's, in bits per second.
  CAudioEncodeTrack(const AVStream& source, int64_t bitrate);

  // Where a copied stream goes on (see Continue).
  struct Continuation {
    AVStream* into = nullptr;  // the copied stream, inside the output
    Writer writer;             // the copied stream's
    int64_t origin = 0;        // the copied stream's, in the source's time base
    int64_t firstSample = 0;   // where its copied packets end, in samples of its rate
    bool adts = false;         // its packets carry ADTS headers
  };

  void Take(const AVPacket& packet) override;
  void TakeOverlap(const AVPacket& packet) override { Take(packet); }
  void Advance(int64_t end, AVRational base) override;
  void Finish(int64_t end, AVRational base) override;

  // Instead of AddStream and Start: opens a decoder for the source's packets as they are
  // now and an encoder of `into`'s codec at its rate and layout; false, with `why`, when
  // either does not open. The caller checks that the encoder's configuration (Encoder())
  // is one the stream can carry.
  bool Continue(const Continuation& continuation, std::string* why);
  // The opened encoder.
  const AVCodecContext& Encoder() const { return *encoder; }

 private:
  // What the encoder is opened with.
  struct EncoderChoice {
    const AVCodec* codec = nullptr;
    int rate = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};  // native order
    int64_t bitrate = 0;
    bool globalHeader = false;
  };

  bool Prepare(const AVFormatContext& output, std::string* why) override;
  bool Describe(AVStream& stream) override;
  bool OpenDecoder(std::string* why);
  bool OpenEncoder(const AVFormatContext& output, std::string* why);
  bool Open(const EncoderChoice& choice, std::string* why);
  // Writes an encoded packet, as a continuation dropping what lies before its first sample
  // and adding the ADTS header its stream's packets have.
  void Emit(AVPacket& packet);
  // Sends `packet` (null: the end) to the decoder and converts what comes out.
  void Decode(const AVPacket* packet);
  // Places `decoded` on the output's timeline and gives it to the graph, first making a new
  // graph when its format is not the graph's.
  void Convert();
  // Ends the graph there is, keeping all it held, and makes one for `decoded`; false when
  // that frame's format cannot be converted.
  bool Reconfigure();
  // Moves the graph's output into the FIFO: what it has now, or all when `end`.
  bool Drain(bool end);
  // Encodes the FIFO's samples that start before `limit` (in samples of the output's
  // rate): whole frames only unless `last`, when the final one may be short.
  void Encode(int64_t limit, bool last);
  bool EncodeFrame(int32_t samples);
  // Sends `frame` (null: the end) to the encoder and writes the packets it gives.
  void SendToEncoder(const AVFrame* frame);
  int64_t Samples(int64_t value, AVRational base) const;
  void Skip(const std::string& why);

  int64_t bitrate;
  CodecContextPtr decoder;
  CodecContextPtr encoder;
  CAudioFilterGraph graph;
  CAudioClock clock;
  AudioFifoPtr fifo;
  FramePtr decoded;
  FramePtr converted;
  PacketPtr encoded;
  bool placed = false;     // the FIFO's first sample has a time
  int64_t nextSample = 0;  // the output time of the FIFO's first sample, in samples
  int64_t limit = 0;       // the video's end so far, in samples
  int64_t skipped = 0;     // packets or frames that did not decode or convert
  int64_t formats = 0;     // graphs made: the first, then one per change of format
  int64_t ahead = 0;       // frames dropped for lying too far past the pictures
  std::string encoderName = "AAC";  // as messages name it
  bool continuing = false;  // carries on a copied stream (Continue)
  bool adts = false;        // its packets get ADTS headers
  AacConfig adtsConfig;     // what those headers say
  int64_t firstSample = 0;  // where the output starts, in samples
};
