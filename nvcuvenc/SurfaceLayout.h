// How the bytes of one picture handed to NVEncodeFrame are laid out, for each surface code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "binding/NvEncApi.h"

namespace nvcuvenc {

// A read-only description of the caller's picture in FFmpeg's terms. Points into the
// caller's memory; valid only while that memory is.
struct SurfaceView {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int linesizes[3] = {0, 0, 0};
  size_t bytes = 0;  // extent of the picture in the caller's memory
};

// Describes `params` (picture address, pitch, size, surface code). The layouts, with P the
// pitch (bytes per line of plane 0) and H the height:
//  - UYVY, YUY2: one plane of H lines of P bytes; P >= 4 * ((width + 1) / 2) (whole pixel
//    pairs).
//  - IYUV: Y (H lines of P bytes), then U and V, each (H + 1) / 2 lines of (P + 1) / 2 bytes,
//    contiguous.
//  - NV12: Y (H lines of P bytes), then (H + 1) / 2 lines of 2 * ((P + 1) / 2) bytes of
//    interleaved U and V.
// With P equal to the width these are the tightly packed layouts of FFmpeg's image helpers.
// Empty when the code is unknown, the picture is null, or the pitch is too small.
std::optional<SurfaceView> DescribeSurface(const EncodeFrameParams& params);

}  // namespace nvcuvenc
