#include "encoder/OutputClock.h"

#include <limits>

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

bool Positive(AVRational r) { return r.num > 0 && r.den > 0; }
}  // namespace

void COutputClock::Reset(AVRational input, AVRational frame, AVRational output) {
  output_ = Positive(output) ? output : AVRational{1, 1};
  frame_ = Positive(frame) ? frame : output_;
  inputUsable_ = Positive(input);
  input_ = inputUsable_ ? input : AVRational{1, 1};
  started_ = false;
  lastInput_ = 0;
  lastOutput_ = 0;
  accepted_ = 0;
  replaced_ = 0;
}

int64_t COutputClock::Next(int64_t timestamp) {
  if (!started_) {
    started_ = true;
    lastInput_ = timestamp;
    return lastOutput_ = 0;
  }
  // The difference of two 64-bit timestamps needs 65 bits.
  const Wide step = static_cast<Wide>(timestamp) - lastInput_;
  lastInput_ = timestamp;
  if (IsRealGap(step)) {
    const int64_t ticks = OutputTicks(accepted_ + step, replaced_);
    if (ticks > lastOutput_) {
      accepted_ += step;
      return lastOutput_ = ticks;
    }
  }
  ++replaced_;
  int64_t ticks = OutputTicks(accepted_, replaced_);
  // Only a frame shorter than one output tick lands here: the output cannot show that
  // rate, and its pictures follow one tick apart instead of sharing a timestamp.
  if (ticks <= lastOutput_ && lastOutput_ < kMax) ticks = lastOutput_ + 1;
  return lastOutput_ = ticks;
}

bool COutputClock::IsRealGap(Wide ticks) const {
  // ticks x num / den <= bound seconds, without dividing: ticks < 2^65 and num < 2^31.
  return inputUsable_ && ticks > 0 &&
         ticks * input_.num <= static_cast<Wide>(kDiscontinuity) * input_.den;
}

int64_t COutputClock::OutputTicks(Wide accepted, Wide replaced) const {
  // With input a/b, frame c/d and output e/f, the time in output ticks is
  // (accepted x a x d + replaced x c x b) x f / (b x d x e). Every accepted step is at most
  // kDiscontinuity seconds, so accepted x a stays below 2^4 x b per picture: the sum stays
  // below 2^66 per picture and 2^127 for fewer than 2^60 pictures. The denominator is
  // below 2^93, the remainder times f below 2^124: nothing overflows.
  const Wide a = input_.num, b = input_.den, c = frame_.num, d = frame_.den;
  const Wide e = output_.num, f = output_.den;
  const Wide sum = accepted * a * d + replaced * c * b;
  const Wide denominator = b * d * e;
  const Wide whole = sum / denominator;
  const Wide rest = sum % denominator;
  const Wide rounded = (2 * rest * f + denominator) / (2 * denominator);
  if (whole > (static_cast<Wide>(kMax) - rounded) / f) return kMax;
  return static_cast<int64_t>(whole * f + rounded);
}
