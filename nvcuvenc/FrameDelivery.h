// Hands encoded frames to the caller through its four callbacks.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "StageResult.h"
#include "binding/NvEncApi.h"

namespace nvcuvenc {

class CFrameDelivery {
 public:
  // Replaces the callbacks; waits while a frame is being delivered on another thread, so
  // that each frame sees one set of callbacks from begin to end.
  void Register(const EncoderCallbacks& callbacks, void* user);

  // One frame: begin, acquire, release, end. The bytes are `prefix` followed by
  // `payload`, written into the buffer that OnAcquireBitstream returns. A frame that does
  // not fit the capacity it reports (or a null buffer, or callbacks missing) is not
  // delivered: no byte is written, release and end are not called, and the result is
  // kRefused.
  StageResult Deliver(const FrameInfo& info, std::span<const uint8_t> prefix,
                      std::span<const uint8_t> payload);

 private:
  bool Ready() const;  // all four callbacks are set

  std::mutex mutex_;
  EncoderCallbacks callbacks_{};  // guarded by mutex_, like user_
  void* user_ = nullptr;
};

}  // namespace nvcuvenc
