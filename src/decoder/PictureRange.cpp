/*
 * Maps stream timestamps to microseconds from the source's start and back, and places a picture by
 * comparing that time with the range's ends. Both directions multiply and divide in 128 bits and
 * clamp only the final result to 64. An unusable time base makes both conversions return 0.
 */
#include "decoder/PictureRange.h"

#include <limits>

namespace {
using Wide = __int128;
constexpr int64_t kMicroseconds = 1000000;
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();  // AV_NOPTS_VALUE

int64_t Saturated(Wide value) {
  constexpr Wide kMax = std::numeric_limits<int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

// a x b / c rounded to the nearest, halves away from zero; c > 0.
Wide RoundedQuotient(Wide a, Wide b, Wide c) {
  // A 64-bit timestamp times a 31-bit numerator times a million stays within 2^114. Division
  // truncates, so negatives are rounded by magnitude: -5 / 2 gives -((5 + 1) / 2) = -3.
  const Wide product = a * b;
  const Wide half = c / 2;
  return product >= 0 ? (product + half) / c : -((-product + half) / c);
}
}  // namespace

CPictureRange::CPictureRange(const SourceRange& r, int64_t start, AVRational base)
    : range(r),
      sourceStartUs(start == kNoTime ? 0 : start),
      timeBase(base),
      usable(base.num > 0 && base.den > 0) {}

int64_t CPictureRange::SourceTimeUs(int64_t timestamp) const {
  if (!usable) return 0;
  const Wide us = RoundedQuotient(timestamp, Wide{timeBase.num} * kMicroseconds, timeBase.den);
  return Saturated(us - sourceStartUs);
}

CPictureRange::Place CPictureRange::Locate(int64_t timestamp) const {
  if (!usable || range.IsWhole()) return Place::kInside;
  const int64_t time = SourceTimeUs(timestamp);
  if (time < range.startUs) return Place::kBefore;
  if (range.endUs != SourceRange::kOpenEnd && time >= range.endUs) return Place::kAfter;
  return Place::kInside;
}

CPictureRange::Place CPictureRange::Locate(int64_t timestamp, int32_t stretches) const {
  if (range.ByBytes() && stretches != 0) return stretches < 0 ? Place::kBefore : Place::kAfter;
  return Locate(timestamp);
}

int64_t CPictureRange::ToTimestamp(int64_t sourceUs) const {
  if (!usable) return 0;
  const Wide absolute = Wide{sourceUs} + sourceStartUs;
  // With base 1/30 and start 0, 33333 us gives 0.99999, rounded back to timestamp 1.
  return Saturated(RoundedQuotient(absolute, timeBase.den, Wide{timeBase.num} * kMicroseconds));
}
