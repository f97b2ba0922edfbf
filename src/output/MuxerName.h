// The muxer that writes each container a job's params can name (TranscoderParams'
// container).
#pragma once

#include <cstdint>

// "mp4" for 0, "matroska" for 1, "flv" for 2; null for any other value, which names no
// container.
inline const char* MuxerName(int32_t container) {
  switch (container) {
    case 0: return "mp4";
    case 1: return "matroska";
    case 2: return "flv";
    default: return nullptr;
  }
}
