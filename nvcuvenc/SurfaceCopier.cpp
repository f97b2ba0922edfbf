#include "SurfaceCopier.h"

#include <cstring>

namespace nvcuvenc {

FramePtr CSurfaceCopier::Copy(const SurfaceView& view, int64_t frameNumber) {
  if (view.planes[0] == nullptr || view.bytes == 0) return nullptr;
  if (!pool_ || poolBytes_ != view.bytes) {
    // A new size: the buffers of the old one go when their last pictures do.
    pool_.reset(av_buffer_pool_init(view.bytes + AV_INPUT_BUFFER_PADDING_SIZE, nullptr));
    poolBytes_ = view.bytes;
  }
  FramePtr frame(av_frame_alloc());
  if (!pool_ || !frame) return nullptr;
  frame->buf[0] = av_buffer_pool_get(pool_.get());
  if (frame->buf[0] == nullptr) return nullptr;
  uint8_t* const base = frame->buf[0]->data;
  std::memcpy(base, view.planes[0], view.bytes);
  // Vector code may read past the picture's end.
  std::memset(base + view.bytes, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  frame->format = view.format;
  frame->width = view.width;
  frame->height = view.height;
  frame->pts = frameNumber;
  for (int i = 0; i < 3; ++i) {
    // Every plane lies within the view's bytes, at the same offset in the copy.
    if (view.planes[i] != nullptr) frame->data[i] = base + (view.planes[i] - view.planes[0]);
    frame->linesize[i] = view.linesizes[i];
  }
  return frame;
}

}  // namespace nvcuvenc
