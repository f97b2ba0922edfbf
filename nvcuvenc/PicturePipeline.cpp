#include "PicturePipeline.h"

#include "CombDetector.h"

namespace nvcuvenc {

bool CPicturePipeline::Configure(NVSize input, NVSize output, bool deinterlace,
                                 PictureHandoff handoff) {
  output_ = output;
  handoff_ = handoff;
  wrapper_.reset(av_frame_alloc());
  deinterlacer_.reset();
  if (!wrapper_) return false;
  // A picture too small for the deinterlacer goes past it, as a progressive one does.
  if (deinterlace && CDeinterlacer::CanWorkOn(input.width, input.height)) {
    deinterlacer_ = std::make_unique<CDeinterlacer>();
    if (!deinterlacer_->Configure(input.width, input.height)) return false;
  }
  return true;
}

AVFrame* CPicturePipeline::Wrap(const SurfaceView& view) {
  AVFrame* w = wrapper_.get();
  av_frame_unref(w);
  w->format = view.format;
  w->width = view.width;
  w->height = view.height;
  for (int i = 0; i < 3; ++i) {
    w->data[i] = const_cast<uint8_t*>(view.planes[i]);
    w->linesize[i] = view.linesizes[i];
  }
  if (view.owner != nullptr) {
    // The library's own copy: whoever keeps the picture keeps the copy.
    w->buf[0] = av_buffer_ref(view.owner);
    if (w->buf[0] == nullptr) return nullptr;
  } else if (handoff_ == PictureHandoff::kLend) {
    // Read-only, and the free callback does nothing: the bytes stay the caller's.
    w->buf[0] = av_buffer_create(const_cast<uint8_t*>(view.planes[0]), view.bytes,
                                 [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (w->buf[0] == nullptr) return nullptr;
  }
  return w;
}

bool CPicturePipeline::Scale(const AVFrame& picture, const PictureSink& sink) {
  if (picture.format == AV_PIX_FMT_YUV420P && picture.width == output_.width &&
      picture.height == output_.height) {
    return sink(const_cast<AVFrame*>(&picture));
  }
  AVFrame* scaled = outputScaler_.Convert(picture, output_.width, output_.height);
  if (scaled == nullptr) return false;
  scaled->pts = picture.pts;
  return sink(scaled);
}

bool CPicturePipeline::Push(const SurfaceView& view, int64_t frameNumber,
                            const PictureSink& sink) {
  if (!wrapper_) return false;
  AVFrame* wrapped = Wrap(view);
  if (wrapped == nullptr) return false;
  wrapped->pts = frameNumber;
  bool ok = false;
  if (!deinterlacer_ || Bypass(*wrapped)) {
    ok = Scale(*wrapped, sink);
  } else {
    // The deinterlacer keeps pictures beyond this call: a 4:2:0 copy of the library's own
    // is shared with it, anything else becomes a 4:2:0 copy of its own (a plain copy of a
    // 4:2:0 picture: swscale's threads cost more than they save).
    const bool planar = wrapped->format == AV_PIX_FMT_YUV420P;
    AVFrame* copy = planar && view.owner != nullptr ? wrapped
                    : planar ? inputScaler_.Copy(*wrapped)
                             : inputScaler_.Convert(*wrapped, view.width, view.height);
    if (copy != nullptr) {
      copy->pts = frameNumber;
      ok = deinterlacer_->Push(copy, [&](AVFrame* picture) { return Scale(*picture, sink); });
    }
  }
  // Nothing refers to the caller's bytes once the call returns (a copy of the library's
  // stays with whoever took a reference).
  av_frame_unref(wrapped);
  return ok;
}

bool CPicturePipeline::Bypass(const AVFrame& picture) const {
  // Until the first combed picture the deinterlacer has nothing to do, so it is left out:
  // it would keep copies of the last three pictures and hand every one out a call late.
  // The first combed picture starts it as the start of a stream would. Only layouts whose
  // first plane is the 8-bit luma can be judged before the conversion to 4:2:0.
  if (deinterlacer_->Started()) return false;
  if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_NV12) return false;
  return !MeasureCombing(picture).combed;
}

bool CPicturePipeline::Finish(const PictureSink& sink) {
  if (!deinterlacer_) return true;
  return deinterlacer_->Flush([&](AVFrame* picture) { return Scale(*picture, sink); });
}

}  // namespace nvcuvenc
