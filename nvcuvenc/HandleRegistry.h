// The encoder handles alive in the process. A handle the library did not hand out, or one
// already destroyed, is refused instead of being followed.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "EncoderSession.h"

namespace nvcuvenc {

class CHandleRegistry {
 public:
  static CHandleRegistry& Instance();

  // A new session; its address is the handle.
  void* Create();
  // The session behind `handle`, or null. The pointer stays valid until Destroy of that
  // handle, which the handle's one user thread itself calls.
  CEncoderSession* Find(void* handle);
  bool Destroy(void* handle);

 private:
  std::mutex mutex_;
  std::unordered_map<void*, std::unique_ptr<CEncoderSession>> sessions_;
};

}  // namespace nvcuvenc
