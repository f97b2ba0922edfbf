// Converts pictures to planar 4:2:0 at a given size with swscale, into a frame it owns.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "FFmpegPtr.h"

namespace nvcuvenc {

class CPictureScaler {
 public:
  // Converts the picture (planes and line sizes of `format` at `width` x `height`) to
  // AV_PIX_FMT_YUV420P at `outWidth` x `outHeight`. The result belongs to the scaler and
  // stays valid until the next call; it is reference counted, so that whoever needs it
  // longer takes a reference (the next call then fills a fresh buffer). Null on failure.
  AVFrame* Convert(const uint8_t* const planes[], const int linesizes[], AVPixelFormat format,
                   int width, int height, int outWidth, int outHeight);

 private:
  bool PrepareTarget(int width, int height);

  ScalerPtr scaler_;
  FramePtr target_;
};

}  // namespace nvcuvenc
