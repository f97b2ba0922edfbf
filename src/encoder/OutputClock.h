// Output timestamps of pictures in presentation order, made from their input timestamps.
//
// The first picture gets 0 whatever its input timestamp. Every later picture gets the time
// of the one before plus the step between their input timestamps, as it is, irregular gaps
// included, unless the step is a discontinuity: not positive, too short to reach the next
// tick of the output time base, or longer than kDiscontinuity. Such a step counts as one
// nominal frame instead.
//
// The time of each picture is kept exactly, as the sum of the accepted steps in the input
// time base plus the number of replaced steps in frames, and every output timestamp is that
// exact time rounded once to the nearest tick of the output time base: a picture is never
// more than half a tick from its exact time, however long the output runs. The arithmetic
// is 128-bit and cannot overflow before 2^60 pictures; only an output timestamp beyond the
// signed 64-bit range saturates.
//
// Not thread-safe; used by the encoder on the job's thread.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

class COutputClock {
 public:
  // The longest step between two pictures that is taken as a real gap, in seconds. A
  // source that sends a picture only when something changes (a screen recording, a camera
  // dropping frames in low light) holds one for seconds at most; MPEG-TS has to carry a
  // timestamp at least every 0.7 s. Ten seconds is what FFmpeg's own command line takes
  // as a timestamp discontinuity (its dts_delta_threshold): a clock that jumps by more
  // (a splice, a reset, a wrap) is a discontinuity, not a picture on screen that long.
  static constexpr int64_t kDiscontinuity = 10;

  // Starts a new timeline: the input timestamps count in `input`, a nominal frame lasts
  // `frame`, the output counts in `output` (all in seconds). A frame that is not a
  // positive duration lasts one output tick. With an input time base that is not positive
  // every step counts as one frame. The output time base must be positive; if it is not,
  // every timestamp is 0.
  void Reset(AVRational input, AVRational frame, AVRational output);

  // The output timestamp of the next picture, whose input timestamp is `timestamp`. The
  // results increase strictly (until they saturate at the 64-bit limit).
  int64_t Next(int64_t timestamp);

 private:
  using Wide = __int128;

  // The exact time after `accepted` input ticks and `replaced` frames, in output ticks,
  // rounded to the nearest (halves upward) and saturated to 64 bits.
  int64_t OutputTicks(Wide accepted, Wide replaced) const;
  // True when a step of `ticks` input ticks is a real gap, not a discontinuity.
  bool IsRealGap(Wide ticks) const;

  AVRational input_{1, 1};
  AVRational frame_{1, 1};
  AVRational output_{1, 1};
  bool inputUsable_ = false;
  bool started_ = false;
  int64_t lastInput_ = 0;
  int64_t lastOutput_ = 0;
  Wide accepted_ = 0;  // the accepted steps, in input ticks
  Wide replaced_ = 0;  // the replaced steps, in frames
};
