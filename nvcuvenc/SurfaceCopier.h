// Copies of the caller's pictures, so that a picture can be worked on after NVEncodeFrame
// has returned and the caller has reused its memory.
#pragma once

#include <cstdint>

#include "FFmpegPtr.h"
#include "SurfaceLayout.h"

namespace nvcuvenc {

class CSurfaceCopier {
 public:
  // Copies the picture's bytes, layout unchanged, into a pooled buffer: one copy of
  // `view.bytes`. The frame describes the copy (format, size, planes and line sizes of the
  // view; pts = `frameNumber`) and owns a reference to the buffer in buf[0]. Null when no
  // memory is left.
  FramePtr Copy(const SurfaceView& view, int64_t frameNumber);

 private:
  BufferPoolPtr pool_;
  size_t poolBytes_ = 0;
};

}  // namespace nvcuvenc
