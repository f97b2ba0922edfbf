// Hands encoded frames to the caller through its four callbacks.
#pragma once

#include <cstdint>
#include <span>

#include "support/NvEncApi.h"

namespace nvcuvenc {

class CFrameDelivery {
 public:
  void Register(const EncoderCallbacks& callbacks, void* user) {
    callbacks_ = callbacks;
    user_ = user;
  }
  // All four callbacks are set.
  bool Ready() const;

  // One frame: begin, acquire, release, end. The bytes are `prefix` followed by
  // `payload`, written into the buffer that OnAcquireBitstream returns. A frame that does
  // not fit the capacity it reports (or a null buffer) is not delivered: no byte is
  // written, release and end are not called, and the result is false.
  bool Deliver(const FrameInfo& info, std::span<const uint8_t> prefix,
               std::span<const uint8_t> payload) const;

 private:
  EncoderCallbacks callbacks_{};
  void* user_ = nullptr;
};

}  // namespace nvcuvenc
