// The library's four exports. Everything else in the library is hidden.
#include <new>

#include "encoder/VideoEncoder.h"
#include "support/Log.h"
#include "transcoder/Vandrel.h"
#include "vandrel/Vandrel.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "VideoTranscoder";
}  // namespace

// An AVException pointer thrown while the members bind FFmpeg passes on to the host, and
// nothing is stored then. Without a place to store it, no transcoder is made.
VANDREL_API bool CreateVandrel(IVideoTranscoder** transcoder) {
  if (!transcoder) return false;
  IVideoTranscoder* created = nullptr;
  try {
    created = new CVandrel();
  } catch (const std::bad_alloc&) {
    *transcoder = nullptr;  // nothing logged: a message needs memory too
    return false;
  }
  *transcoder = created;
  return true;
}

VANDREL_API void FreeVandrel(IVideoTranscoder* transcoder) {
  VLOG(7) << "<FreeVandrel>";
  delete transcoder;  // the destructor stops and waits for a running job
}

VANDREL_API bool IsCUDAAvailable() { return DetectHWEncoder(); }

VANDREL_API bool GetCUDAInfo(IVideoTranscoder* transcoder, CUDAInfo* info) {
  if (!transcoder || !info) return false;
  return static_cast<CVandrel*>(transcoder)->GetGPUInfo(info->name, &info->score);
}
