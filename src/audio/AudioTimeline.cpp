#include "audio/AudioTimeline.h"

#include <algorithm>
#include <limits>

#include "encoder/OutputClock.h"

namespace {
constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
constexpr __int128 kMax = std::numeric_limits<int64_t>::max();

bool Representable(__int128 value) { return value > kMin && value <= kMax; }
}  // namespace

CAudioTimeline::CAudioTimeline(AVRational b) : base(b) {}

// `step` stream ticks, without dividing: ticks < 2^66, num < 2^31.
bool CAudioTimeline::IsForwardJump(__int128 step) const {
  return base.num > 0 && base.den > 0 &&
         step * base.num > static_cast<__int128>(COutputClock::kDiscontinuity) * base.den;
}

bool CAudioTimeline::IsBackwardJump(__int128 step) const {
  return base.num > 0 && base.den > 0 &&
         -step * base.num > static_cast<__int128>(kBackwardJump) * base.den;
}

void CAudioTimeline::Shift(int64_t ticks) {
  offset += ticks;
  lastDts += ticks;
  next += ticks;
}

CAudioTimeline::Placed CAudioTimeline::Place(AVPacket& packet) {
  const int64_t sourceDts = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  if (sourceDts == AV_NOPTS_VALUE) return Placed::kNoTime;
  // The presentation delay of the packet, kept whatever moves it (0 for most audio).
  const __int128 delay = packet.pts != AV_NOPTS_VALUE ? __int128{packet.pts} - sourceDts : 0;
  const __int128 duration = std::max<int64_t>(packet.duration, 0);
  __int128 dts = sourceDts + offset;
  Placed placed = Placed::kAsItWas;
  if (started) {
    const __int128 step = dts - next;
    if (IsForwardJump(step) || (dts <= lastDts && IsBackwardJump(dts - lastDts)) ||
        !Representable(dts) || !Representable(dts + delay)) {
      offset -= dts - next;
      lastJump = static_cast<int64_t>(std::clamp<__int128>(step, kMin, kMax));
      dts = next;
      placed = Placed::kJumpClosed;
    } else if (dts <= lastDts || dts < next - (next - lastDts) / 2) {
      // At or before the last packet, or into its second half: a packet that a muxer
      // whose clock is coarser than the source's would refuse.
      dts = next > lastDts ? next : lastDts + 1;
      placed = Placed::kMoved;
    }
  }
  // Only a timeline run to the end of the 64-bit range gets here unrepresentable.
  if (!Representable(dts) || !Representable(dts + delay)) return Placed::kNoTime;
  started = true;
  lastDts = dts;
  next = dts + duration;
  packet.dts = static_cast<int64_t>(dts);
  packet.pts = static_cast<int64_t>(dts + delay);
  return placed;
}
