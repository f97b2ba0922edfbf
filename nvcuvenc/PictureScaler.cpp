#include "PictureScaler.h"

namespace nvcuvenc {

bool CPictureScaler::PrepareTarget(int width, int height) {
  if (!target_) target_.reset(av_frame_alloc());
  if (!target_) return false;
  AVFrame* t = target_.get();
  // Reuse the buffer while nobody else holds it; otherwise start a new one rather than
  // copying the old contents as av_frame_make_writable would.
  if (t->buf[0] != nullptr && t->width == width && t->height == height &&
      av_frame_is_writable(t)) {
    return true;
  }
  av_frame_unref(t);
  t->format = AV_PIX_FMT_YUV420P;
  t->width = width;
  t->height = height;
  return av_frame_get_buffer(t, 0) == 0;
}

AVFrame* CPictureScaler::Convert(const uint8_t* const planes[], const int linesizes[],
                                 AVPixelFormat format, int width, int height, int outWidth,
                                 int outHeight) {
  scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, format, outWidth,
                                     outHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                                     nullptr, nullptr));
  if (!scaler_ || !PrepareTarget(outWidth, outHeight)) return nullptr;
  AVFrame* t = target_.get();
  // Whatever the previous picture carried does not belong to this one.
  t->interlaced_frame = 0;
  t->top_field_first = 0;
  if (sws_scale(scaler_.get(), planes, linesizes, 0, height, t->data, t->linesize) != outHeight)
    return nullptr;
  return t;
}

}  // namespace nvcuvenc
