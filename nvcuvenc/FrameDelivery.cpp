#include "FrameDelivery.h"

#include <cstring>

namespace nvcuvenc {

bool CFrameDelivery::Ready() const {
  return callbacks_.OnAcquireBitstream != nullptr && callbacks_.OnReleaseBitstream != nullptr &&
         callbacks_.OnBeginFrame != nullptr && callbacks_.OnEndFrame != nullptr;
}

bool CFrameDelivery::Deliver(const FrameInfo& info, std::span<const uint8_t> prefix,
                             std::span<const uint8_t> payload) const {
  if (!Ready()) return false;
  callbacks_.OnBeginFrame(&info, user_);
  int32_t capacity = 0;
  unsigned char* buffer = callbacks_.OnAcquireBitstream(&capacity, user_);
  const size_t size = prefix.size() + payload.size();
  if (buffer == nullptr || capacity < 0 || size > static_cast<size_t>(capacity)) return false;
  if (!prefix.empty()) std::memcpy(buffer, prefix.data(), prefix.size());
  if (!payload.empty()) std::memcpy(buffer + prefix.size(), payload.data(), payload.size());
  callbacks_.OnReleaseBitstream(static_cast<int32_t>(size), buffer, user_);
  callbacks_.OnEndFrame(&info, user_);
  return true;
}

}  // namespace nvcuvenc
