// A source audio stream decoded, resampled to what FFmpeg's AAC encoder takes (planar float,
// the source's rate and channel layout where AAC has them, else 48 kHz and stereo) and
// encoded to AAC. The output's samples are counted from the origin: samples before it are
// cut exactly, and samples at or after the video's end are never encoded (the last frame
// may be a short one). The first decoded samples set where the audio starts; after that
// the samples follow each other without gaps. A packet that does not decode is skipped
// (logged once); a stream whose decoder or encoder cannot be opened is not carried, and an
// encoder that fails midway ends the track.
#pragma once

#include <memory>
#include <vector>

#include "audio/AudioTrack.h"

class CAudioEncodeTrack : public CAudioTrack {
 public:
  // `bitrate` is AAC's, in bits per second.
  CAudioEncodeTrack(const AVStream& source, int64_t bitrate);

  void Take(const AVPacket& packet) override;
  void Advance(int64_t end, AVRational base) override;
  void Finish(int64_t end, AVRational base) override;

 private:
  bool Prepare(const AVFormatContext& output, std::string* why) override;
  bool Describe(AVStream& stream) override;
  bool OpenDecoder(std::string* why);
  bool OpenEncoder(const AVFormatContext& output, std::string* why);
  // Sends `packet` (null: the end) to the decoder and resamples what comes out.
  void Decode(const AVPacket* packet);
  // The first decoded frame sets where the samples start and how many are cut.
  void PlaceFirstFrame();
  // Resamples `frame` (null: what the resampler holds) into the FIFO.
  bool Resample(const AVFrame* frame);
  // Encodes the FIFO's samples that start before `limit` (in samples of the output's
  // rate): whole frames only unless `last`, when the final one may be short.
  void Encode(int64_t limit, bool last);
  bool EncodeFrame(int32_t samples);
  // Sends `frame` (null: the end) to the encoder and writes the packets it gives.
  void SendToEncoder(const AVFrame* frame);
  int64_t Samples(int64_t value, AVRational base) const;
  void SkipPacket(int error);

  int64_t bitrate;
  CodecContextPtr decoder;
  CodecContextPtr encoder;
  ResamplerPtr resampler;
  AudioFifoPtr fifo;
  FramePtr decoded;
  PacketPtr encoded;
  std::vector<float> converted;  // the resampler's output, one plane after the other
  bool placed = false;       // the first frame has set the start
  int64_t cut = 0;           // samples still to drop before the origin
  int64_t nextSample = 0;    // the output time of the FIFO's first sample, in samples
  int64_t limit = 0;         // the video's end so far, in samples
  int64_t skipped = 0;       // packets that did not decode
};
