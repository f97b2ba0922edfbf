// A segment read while its transcoder still writes it: a fragmented MP4 coming through a
// pipe (a FIFO), one fragment after another. Each picture is handed on in decode order
// with its place in showing order as soon as that place is certain, so that the join can
// write it at once; only the few pictures the stream reorders are held back.
//
// The place of a picture is the number of the segment's pictures shown before it. The
// stream's reorder count R (from its first picture's decode time, which the transcoder sets
// R nominal frames before its own time) promises that the picture decoded as the g-th is
// shown no earlier than the (g - R)-th: once g pictures are read, every picture shown before
// the (g - R + 1)-th is among them, and a picture with fewer than that many read pictures
// shown before it has its place. A picture that breaks the promise (shown before one
// already handed on) ends the stream with a refusal, as does a stream that reorders
// more than kMaxHeld pictures.
//
// A stream whose writer did not finish it (it gave up, or failed) may lack pictures after
// its end: it ends with the last picture whose place is certain, and a picture cut off is
// left out with every one after it.
//
// Not thread-safe; used on one thread. Reading blocks until the writer writes or closes the
// pipe (the end of the stream).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/FFmpegPtr.h"

class CSegmentStream {
 public:
  // Pictures held back at most before the stream is refused as reordering too far.
  static constexpr size_t kMaxHeld = 64;

  // `finished` is asked once the stream has ended: true when its writer completed it (wrote
  // its trailer), so that every picture read is whole and has its place.
  // Read from `descriptor` when it is one (the read end of the pipe, left open), else
  // from the file at `path`.
  CSegmentStream(std::string path, std::function<bool()> finished, int descriptor = -1)
      : path_(std::move(path)), finished_(std::move(finished)), descriptor_(descriptor) {}

  // Opens the stream and reads its header, which waits for the writer's first fragment.
  // False, `why` set (a sentence without the path), when it holds no video, or ended
  // before its first fragment.
  bool Open(std::string* why);
  // The video stream, after Open: its parameters, parameter sets and display matrix.
  const struct AVStream& Stream() const { return *input_->streams[streamIndex_]; }
  // The pictures a decoder of the stream holds back; known once Next gave a picture.
  int32_t ReorderDepth() const { return reorder_; }

  enum class Read { kPicture, kEnd, kRefused };
  // The next picture in decode order into `packet` (the stream's time base), with its place
  // in showing order in `shown`; kEnd once none is left; kRefused with `why` set.
  Read Next(PacketPtr* packet, int64_t* shown, std::string* why);
  // Reads the rest of the stream and drops it, so that its writer is not left waiting for
  // room in the pipe.
  void Drain();

 private:
  struct Held {
    PacketPtr packet;
    int64_t decoded = 0;  // its position in decode order
  };

  // Reads one more picture into the window, unless the stream ended or was refused.
  void ReadOne();
  // The number of pictures read that are shown before `pts`.
  int64_t ShownBefore(int64_t pts) const;
  // True when the oldest held picture's place is certain.
  bool HeadIsCertain() const;

  std::string path_;
  std::function<bool()> finished_;
  int descriptor_ = -1;
  InputContextPtr input_;
  int32_t streamIndex_ = -1;
  int lengthSize_ = 4;          // bytes of each NAL unit's length prefix
  int32_t reorder_ = 0;
  std::deque<Held> held_;       // read, not yet handed on, in decode order
  std::vector<int64_t> times_;  // presentation times of every picture read, sorted
  int64_t read_ = 0;            // pictures read
  int64_t latestGiven_ = INT64_MIN;  // the latest time handed on
  bool ended_ = false;          // the stream has no more pictures
  bool cut_ = false;            // it ended short: uncertain pictures are left out
  std::string refusal_;         // why the stream was refused while reading
};
