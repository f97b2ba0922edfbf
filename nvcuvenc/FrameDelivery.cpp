/*
 * Passes one encoded frame at a time to the registered callbacks, holding one mutex across the
 * whole exchange so that a registration cannot swap the functions or the user pointer halfway
 * through.
 */
#include "FrameDelivery.h"

#include <cstring>

namespace nvcuvenc {

void CFrameDelivery::Register(const EncoderCallbacks& callbacks, void* user) {
  const std::lock_guard lock(mutex_);
  callbacks_ = callbacks;
  user_ = user;
}

// Takes no lock itself: Deliver calls it with mutex_ already held.
bool CFrameDelivery::Ready() const {
  return callbacks_.OnAcquireBitstream != nullptr && callbacks_.OnReleaseBitstream != nullptr &&
         callbacks_.OnBeginFrame != nullptr && callbacks_.OnEndFrame != nullptr;
}

StageResult CFrameDelivery::Deliver(const FrameInfo& info, std::span<const uint8_t> prefix,
                                    std::span<const uint8_t> payload) {
  const std::lock_guard lock(mutex_);
  if (!Ready()) return StageResult::kRefused;
  callbacks_.OnBeginFrame(&info, user_);
  int32_t capacity = 0;
  unsigned char* buffer = callbacks_.OnAcquireBitstream(&capacity, user_);
  const size_t size = prefix.size() + payload.size();
  // The sign is tested before the cast, since a capacity of -1 would become a huge size_t and let
  // any frame through. Passing also proves that size fits the int32_t given to OnReleaseBitstream.
  if (buffer == nullptr || capacity < 0 || size > static_cast<size_t>(capacity))
    return StageResult::kRefused;
  if (!prefix.empty()) std::memcpy(buffer, prefix.data(), prefix.size());
  if (!payload.empty()) std::memcpy(buffer + prefix.size(), payload.data(), payload.size());
  callbacks_.OnReleaseBitstream(static_cast<int32_t>(size), buffer, user_);
  callbacks_.OnEndFrame(&info, user_);
  return StageResult::kOk;
}

}  // namespace nvcuvenc
