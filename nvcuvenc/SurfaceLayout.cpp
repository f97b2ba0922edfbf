/*
 * Turns the caller's picture address, pitch, size and surface code into plane pointers, line sizes
 * and a byte count by arithmetic alone, without reading the picture or keeping state between
 * calls.
 */
#include "SurfaceLayout.h"

#include <cstddef>

namespace nvcuvenc {

std::optional<SurfaceView> DescribeSurface(const EncodeFrameParams& params) {
  const int width = params.width;
  const int height = params.height;
  const int pitch = params.pitch;
  if (params.picture == nullptr || width <= 0 || height <= 0) return std::nullopt;

  SurfaceView view;
  view.width = width;
  view.height = height;
  view.planes[0] = params.picture;
  view.linesizes[0] = pitch;
  const int chromaHeight = (height + 1) / 2;
  // Widened before multiplying, so a large picture does not overflow int. A negative pitch gives a
  // meaningless value here, but each case rejects it before using this.
  const auto lumaBytes = static_cast<size_t>(pitch) * static_cast<size_t>(height);

  switch (params.surfaceFormat) {
    case NV_SURFACE_UYVY:
    case NV_SURFACE_YUY2:
      // Packed 4:2:2 stores whole pixel pairs.
      if (pitch < 4 * ((width + 1) / 2)) return std::nullopt;
      view.format =
          params.surfaceFormat == NV_SURFACE_UYVY ? AV_PIX_FMT_UYVY422 : AV_PIX_FMT_YUYV422;
      view.bytes = lumaBytes;
      return view;
    case NV_SURFACE_IYUV: {
      if (pitch < width) return std::nullopt;
      const int chromaPitch = (pitch + 1) / 2;
      // Pitch 7 and height 5 give 35 luma bytes and 4 * 3 = 12 per chroma plane: U starts at 35, V
      // at 47, 59 in all.
      const auto chromaBytes = static_cast<size_t>(chromaPitch) * chromaHeight;
      view.format = AV_PIX_FMT_YUV420P;
      view.planes[1] = params.picture + lumaBytes;
      view.planes[2] = params.picture + lumaBytes + chromaBytes;
      view.linesizes[1] = view.linesizes[2] = chromaPitch;
      view.bytes = lumaBytes + 2 * chromaBytes;
      return view;
    }
    case NV_SURFACE_NV12:
      if (pitch < width) return std::nullopt;
      view.format = AV_PIX_FMT_NV12;
      view.planes[1] = params.picture + lumaBytes;
      // Rounded up to whole U and V pairs: pitch 7 gives 8.
      view.linesizes[1] = 2 * ((pitch + 1) / 2);
      view.bytes = lumaBytes + static_cast<size_t>(view.linesizes[1]) * chromaHeight;
      return view;
    default:
      return std::nullopt;
  }
}

}  // namespace nvcuvenc
