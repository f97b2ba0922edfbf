// The times of one source audio stream's packets made continuous where the source's clock
// is not: a clock that jumps forward by more than COutputClock::kDiscontinuity, or back by
// more than kBackwardJump, is closed up (the packet follows the one before it, and every
// later one moves by as much), the way the pictures' clock closes up the same jump; a
// packet whose time repeats or goes back by less (a glitch of one packet, as DVD and
// broadcast recordings have), or that starts before the middle of the one before it, is
// moved alone to where the one before it ends. A shorter forward step is kept as it is: a
// hole in the sound stays a hole. The result is a decoding time that always increases,
// which every muxer takes.
//
// Not thread-safe; one per stream, on the job's thread.
#pragma once

#include <cstdint>

#include "support/FFmpegApi.h"

class CAudioTimeline {
 public:
  // What Place did to a packet.
  enum class Placed { kAsItWas, kJumpClosed, kMoved, kNoTime };

  // The longest step back, in seconds, that is taken as a glitch rather than a jump.
  static constexpr int64_t kBackwardJump = 1;

  // `base`: the stream's time base.
  explicit CAudioTimeline(AVRational base);

  // Rewrites `packet`'s dts and pts (by the same amount) onto the continuous timeline. A
  // packet without any time is left as it is (kNoTime).
  Placed Place(AVPacket& packet);
  // Moves the timeline by `ticks`: the last packet placed and every later one.
  void Shift(int64_t ticks);
  // The step the last closed jump removed, in the stream's time base (positive: the clock
  // had jumped forward).
  int64_t LastJump() const { return lastJump; }

 private:
  bool IsForwardJump(__int128 step) const;
  bool IsBackwardJump(__int128 step) const;

  AVRational base;
  bool started = false;
  __int128 offset = 0;  // added to every source time
  __int128 lastDts = 0;  // the last packet's dts on the timeline
  __int128 next = 0;     // where the last packet ends on the timeline
  int64_t lastJump = 0;
};
