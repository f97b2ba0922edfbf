#include "PictureScaler.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace nvcuvenc {
namespace {
// Line alignment of the targets, enough for every SIMD width swscale and yadif use.
constexpr int kLineAlign = 64;

// swscale's direct conversion of packed 4:2:2 to 4:2:0 at the same size writes the chroma
// of line pairs only: with an odd height the last chroma row, which belongs to the last
// line alone, keeps whatever the pooled buffer held (a green line where it held zeros).
// It is taken from that line here.
void FillLastChromaRow(const AVFrame& packed, AVFrame& planar) {
  const bool yuyv = packed.format == AV_PIX_FMT_YUYV422;
  if (!yuyv && packed.format != AV_PIX_FMT_UYVY422) return;
  if (packed.height % 2 == 0 || planar.height != packed.height || planar.width != packed.width)
    return;
  const uint8_t* line = packed.data[0] + static_cast<ptrdiff_t>(packed.height - 1) * packed.linesize[0];
  const ptrdiff_t row = packed.height / 2;
  uint8_t* u = planar.data[1] + row * planar.linesize[1];
  uint8_t* v = planar.data[2] + row * planar.linesize[2];
  const int uAt = yuyv ? 1 : 0;  // YUYV: Y U Y V; UYVY: U Y V Y
  for (int x = 0; x < (packed.width + 1) / 2; ++x) {
    u[x] = line[4 * x + uAt];
    v[x] = line[4 * x + uAt + 2];
  }
}
}  // namespace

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
  const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, kLineAlign);
  if (bytes < 0) return false;
  if (!pool_ || poolBytes_ != bytes) {
    pool_.reset(av_buffer_pool_init(static_cast<size_t>(bytes) + AV_INPUT_BUFFER_PADDING_SIZE, nullptr));
    poolBytes_ = bytes;
  }
  t->buf[0] = pool_ ? av_buffer_pool_get(pool_.get()) : nullptr;
  if (t->buf[0] == nullptr) return false;
  t->format = AV_PIX_FMT_YUV420P;
  t->width = width;
  t->height = height;
  return av_image_fill_arrays(t->data, t->linesize, t->buf[0]->data, AV_PIX_FMT_YUV420P, width,
                              height, kLineAlign) >= 0;
}

bool CPictureScaler::Prepare(const Conversion& c) {
  if (scaler_ && c == conversion_) return true;
  conversion_ = c;
  scaler_.reset(sws_alloc_context());
  SwsContext* s = scaler_.get();
  const bool set =
      s != nullptr && av_opt_set_int(s, "srcw", c.width, 0) >= 0 &&
      av_opt_set_int(s, "srch", c.height, 0) >= 0 &&
      av_opt_set_int(s, "src_format", c.format, 0) >= 0 &&
      av_opt_set_int(s, "dstw", c.outWidth, 0) >= 0 &&
      av_opt_set_int(s, "dsth", c.outHeight, 0) >= 0 &&
      av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0 &&
      av_opt_set_int(s, "sws_flags", SWS_BICUBIC, 0) >= 0 &&
      av_opt_set_int(s, "threads", threads_, 0) >= 0;
  if (!set || sws_init_context(s, nullptr, nullptr) < 0) {
    scaler_.reset();
    return false;
  }
  return true;
}

AVFrame* CPictureScaler::Convert(const uint8_t* const planes[], const int linesizes[],
                                 AVPixelFormat format, int width, int height, int outWidth,
                                 int outHeight) {
  if (!source_) source_.reset(av_frame_alloc());
  if (!source_) return nullptr;
  AVFrame* s = source_.get();
  s->format = format;
  s->width = width;
  s->height = height;
  for (int i = 0; i < 3; ++i) {
    s->data[i] = const_cast<uint8_t*>(planes[i]);
    s->linesize[i] = linesizes[i];
  }
  // swscale's threads take a reference to the source picture, and a frame without a
  // buffer would be copied whole to make one. This buffer frees nothing: swscale lets go
  // of it before the conversion returns.
  s->buf[0] = av_buffer_create(s->data[0], 1, [](void*, uint8_t*) {}, nullptr,
                               AV_BUFFER_FLAG_READONLY);
  AVFrame* converted = s->buf[0] != nullptr ? Convert(*s, outWidth, outHeight) : nullptr;
  av_frame_unref(s);
  return converted;
}

AVFrame* CPictureScaler::Convert(const AVFrame& picture, int outWidth, int outHeight) {
  const auto format = static_cast<AVPixelFormat>(picture.format);
  if (picture.buf[0] == nullptr) {
    return Convert(picture.data, picture.linesize, format, picture.width, picture.height,
                   outWidth, outHeight);
  }
  if (!Prepare({format, picture.width, picture.height, outWidth, outHeight}) ||
      !PrepareTarget(outWidth, outHeight)) {
    return nullptr;
  }
  AVFrame* t = target_.get();
  // Whatever the previous picture carried does not belong to this one.
  t->interlaced_frame = 0;
  t->top_field_first = 0;
  if (sws_scale_frame(scaler_.get(), t, &picture) < 0) return nullptr;
  FillLastChromaRow(picture, *t);
  return t;
}

}  // namespace nvcuvenc
