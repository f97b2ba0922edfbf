// One audio stream of the source carried into one stream of the output, either copied or
// encoded (the two subclasses). A track counts time in its source stream's time base,
// shifted by the origin: the source time of the job's first picture, which is the output's
// time 0. Nothing before the origin reaches the output, nor anything that starts at or
// after the end the job gives (the end of the last picture).
//
// Order of use, all on the job's thread: AddStream before the output's header; Start after
// it; SetOrigin; Take for each source packet, with Advance as the video moves on; Finish once. A
// track that failed (its stream could not be written or encoded) takes nothing more and
// the job goes on without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

class CAudioTrack {
 public:
  // Writes one packet of the output (stream index and times set) and takes its data.
  using Writer = std::function<bool(AVPacket&)>;

  // `source` is the input's stream; it must stay open until Finish.
  explicit CAudioTrack(const AVStream& source);
  virtual ~CAudioTrack() = default;
  CAudioTrack(const CAudioTrack&) = delete;
  CAudioTrack& operator=(const CAudioTrack&) = delete;

  // Adds the output stream, with the source's language; false, with the reason in `why`,
  // when this stream cannot be carried (the output then has no stream for it).
  bool AddStream(AVFormatContext& output, std::string* why);
  // After the header: where packets go.
  void Start(const Writer& w) { writer = w; }
  // The origin in the source stream's time base, before the first Take.
  void SetOrigin(int64_t value) { origin = value; }
  // A packet of the source stream, as read (the track takes its own reference).
  virtual void Take(const AVPacket& packet) = 0;
  // A packet that the placing of a jump puts over sound already taken: a track that
  // trims overlaps itself (an encoder's resampler keeps the part after) takes it; by
  // default it is dropped whole.
  virtual void TakeOverlap(const AVPacket& packet) { (void)packet; }
  // Writes what starts before `end` (in `base`, output time).
  virtual void Advance(int64_t end, AVRational base) = 0;
  // Writes what starts before `end` and drops the rest.
  virtual void Finish(int64_t end, AVRational base) = 0;

  bool Failed() const { return failed; }
  int32_t SourceIndex() const { return source.index; }
  // The output stream's index, -1 when it has none.
  int32_t OutputIndex() const { return output ? output->index : -1; }

 protected:

  // Gets ready for `output` (opens what the track needs); false with `why` set when the
  // stream cannot be carried. Called before the output stream exists, so that a stream
  // that cannot be carried leaves none behind.
  virtual bool Prepare(const AVFormatContext& output, std::string* why) = 0;
  // Sets the new output stream's codec parameters and time base.
  virtual bool Describe(AVStream& stream) = 0;
  // A time in `base` in the source stream's time base.
  int64_t ToSource(int64_t value, AVRational base) const;
  // Writes `packet` (times in `from`) into the output stream; on a refusal the track
  // fails, logging why once.
  void Write(AVPacket& packet, AVRational from);
  // Ends the track for good, logging why at level 3.
  void Fail(const std::string& why);

  const AVStream& source;
  AVStream* output = nullptr;  // inside the output context
  int64_t origin = 0;
  bool failed = false;
  Writer writer;
};
