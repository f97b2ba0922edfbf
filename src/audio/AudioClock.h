// Where decoded audio goes on the output's timeline: its own timestamps, with clock jumps
// closed up the way the pictures' clock (COutputClock) closes them, so that sound and
// pictures stay together through a jump.
//
// A frame starts where its timestamp says (relative to the origin), so that holes stay
// holes and overlaps stay overlaps for the resampler to fill or drop. A frame that starts
// more than kOverlap before the end of the one before (the clock went back), or more than
// COutputClock::kDiscontinuity seconds after it (it leapt), is a jump: it is placed right
// after the one before, and every later frame moves by the same amount. The pictures'
// clock gives such a step one frame; the sound gives it none, which is the same, since both
// continue where the last picture and the last sample end.
//
// A frame whose packet lasts other than its samples do (by more than kMismatch) has a
// timestamp the demuxer made up from a rate the stream no longer has: MPEG-TS carries a
// timestamp every few packets, and the demuxer counts the packets between at the rate it
// found first, so after a change of rate they run too slow or too fast. Such a frame
// follows the one before, unless it is the first, or the first after a change of format
// (where the demuxer has just read a real timestamp).
//
// Not thread-safe; used by one audio track on the job's thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

class CAudioClock {
 public:
  // A difference between a packet's duration and its frame's that makes its timestamp
  // unreliable, microseconds: more than the rounding of a millisecond clock.
  static constexpr int64_t kMismatch = 2000;
  // The longest overlap that is not a jump back, microseconds: clips joined end to end
  // overlap by their encoders' delays and padding, a few audio frames.
  static constexpr int64_t kOverlap = 500000;

  // The next frame's timestamp holds, whatever its packet's duration.
  void TrustNext() { trustNext = true; }
  // The output time, in microseconds, of a frame of `samples` at `rate` whose timestamp is
  // `time` in `base` after the origin, and whose packet lasted `duration` in `base` (0 when
  // unknown); a time of AV_NOPTS_VALUE: right after the frame before (the first at 0).
  // `rate` must be positive.
  int64_t Place(int64_t time, int64_t duration, AVRational base, int64_t samples, int rate);
  // The number of jumps closed so far.
  int64_t Jumps() const { return jumps; }

 private:
  bool started = false;
  bool trustNext = false;
  int64_t offset = 0;     // added to every timestamp, microseconds
  int64_t lastEnd = 0;    // the end of the frame before, output time in microseconds
  int64_t jumps = 0;
};
