/*
 * Turns each frame's timestamp into a start in microseconds, carrying two values from frame to
 * frame: lastEnd, where the last frame ended, and offset, which changes at each jump. Frames must
 * therefore come in stream order.
 */
#include "audio/AudioClock.h"

#include "encoder/OutputClock.h"
#include "support/FFmpegApi.h"

namespace {
constexpr AVRational kMicroseconds{1, 1000000};
constexpr int64_t kJump = COutputClock::kDiscontinuity * 1000000;
// Timestamps further than this from 0 (36 000 years) are taken as none, which keeps the
// sums below far from overflowing whatever a damaged file says.
constexpr int64_t kFarthest = int64_t{1} << 60;
}  // namespace

int64_t CAudioClock::Place(int64_t time, int64_t duration, AVRational base, int64_t samples,
                           int rate) {
  const AVUtilApi& avutil = GetAVUtilApi();
  const int64_t length = avutil.av_rescale_q(samples, AVRational{1, rate}, kMicroseconds);
  const int64_t packet = duration > 0 && duration < kFarthest
                             ? avutil.av_rescale_q(duration, base, kMicroseconds)
                             : length;
  const bool matches = packet - length <= kMismatch && length - packet <= kMismatch;
  const bool reliable = !started || trustNext || matches;
  // Without a usable time the frame follows the one before, and offset stays.
  int64_t start = lastEnd;
  const int64_t us = time == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                            : avutil.av_rescale_q(time, base, kMicroseconds);
  if (reliable && us != AV_NOPTS_VALUE && us > -kFarthest && us < kFarthest) {
    start = us + offset;
    if (started && (lastEnd - start > kOverlap || start - lastEnd > kJump)) {
      // From here us + offset equals lastEnd. With offset 0 and lastEnd 10000000, a frame at
      // 2000000 sets offset to 8000000, so the next one, at 2021333, goes to 10021333.
      offset = lastEnd - us;
      start = lastEnd;
      ++jumps;
    }
  }
  started = true;
  trustNext = false;
  lastEnd = start + length;
  return start;
}
