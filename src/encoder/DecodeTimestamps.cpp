#include "encoder/DecodeTimestamps.h"

#include <algorithm>
#include <limits>

namespace {
// No encoder reorders more pictures than this; a larger count is a setting error.
constexpr int32_t kMaxDelay = 16;

// pts - count x duration, saturated at the lowest value instead of overflowing.
int64_t Before(int64_t pts, int32_t count, int64_t duration) {
  int64_t span = 0;
  int64_t result = 0;
  if (__builtin_mul_overflow(duration, count, &span) || __builtin_sub_overflow(pts, span, &result))
    return std::numeric_limits<int64_t>::min();
  return result;
}
}  // namespace

void CDecodeTimestamps::Reset(int32_t delay, int64_t frameDuration) {
  delay_ = std::clamp(delay, 0, kMaxDelay);
  frameDuration_ = std::max<int64_t>(frameDuration, 1);
  started_ = false;
  last_ = 0;
  pending_ = {};
}

int64_t CDecodeTimestamps::Next(int64_t pts) {
  if (!started_) {
    // The pictures the encoder holds back before the first packet, spaced one frame apart.
    for (int32_t i = delay_; i > 0; --i) pending_.push(Before(pts, i, frameDuration_));
  }
  pending_.push(pts);
  int64_t dts = pending_.top();
  pending_.pop();
  // A packet whose pts is below one already used (a dishonest delay) must still not make
  // the decode order run backwards.
  if (started_ && dts <= last_ && last_ < std::numeric_limits<int64_t>::max()) dts = last_ + 1;
  started_ = true;
  last_ = dts;
  return dts;
}
