#include "PrepareStage.h"

#include "CombDetector.h"

namespace nvcuvenc {

bool CPrepareStage::Configure(NVSize input, NVSize output, bool deinterlace, int threads) {
  output_ = output;
  inputScaler_.SetThreads(threads);
  outputScaler_.SetThreads(threads);
  deinterlacer_.reset();
  // A picture too small for the deinterlacer goes past it, as a progressive one does.
  if (deinterlace && CDeinterlacer::CanWorkOn(input.width, input.height)) {
    deinterlacer_ = std::make_unique<CDeinterlacer>();
    if (!deinterlacer_->Configure(input.width, input.height, threads)) return false;
  }
  return true;
}

StageResult CPrepareStage::Scale(const AVFrame& picture, const PictureSink& sink) {
  // A picture that leads the stream in has done its part once the detector and the
  // deinterlacer have seen it; the encoder never gets it, so it is not scaled either.
  if (picture.pts < 0) return StageResult::kOk;
  if (picture.format == AV_PIX_FMT_YUV420P && picture.width == output_.width &&
      picture.height == output_.height) {
    return sink(picture);
  }
  AVFrame* scaled = outputScaler_.Convert(picture, output_.width, output_.height);
  if (scaled == nullptr) return StageResult::kFailed;
  scaled->pts = picture.pts;
  return sink(*scaled);
}

StageResult CPrepareStage::Push(const AVFrame& picture, const PictureSink& sink) {
  if (!deinterlacer_ || Bypass(picture)) return Scale(picture, sink);
  // The deinterlacer keeps references to its pictures beyond this call: a 4:2:0 copy is
  // shared with it as it is, any other layout becomes a 4:2:0 picture of its own.
  const AVFrame* planar = &picture;
  if (picture.format != AV_PIX_FMT_YUV420P) {
    AVFrame* converted = inputScaler_.Convert(picture, picture.width, picture.height);
    if (converted == nullptr) return StageResult::kFailed;
    converted->pts = picture.pts;
    planar = converted;
  }
  return deinterlacer_->Push(*planar, [&](const AVFrame& p) { return Scale(p, sink); });
}

bool CPrepareStage::Bypass(const AVFrame& picture) {
  // Until the first combed picture the deinterlacer has nothing to do, so it is left out:
  // it would keep the last three pictures and hand every one out a call late. The first
  // combed picture starts it as the start of a stream would. Only layouts whose first
  // plane is the 8-bit luma can be judged before the conversion to 4:2:0.
  if (deinterlacer_->Started()) return false;
  if (picture.format != AV_PIX_FMT_YUV420P && picture.format != AV_PIX_FMT_NV12) return false;
  // Every picture here is the library's own reference-counted copy, which the detector
  // keeps a reference to until the next one.
  return deinterlacer_->PassesBy(picture, CCombDetector::Keep::kReference);
}

StageResult CPrepareStage::Finish(const PictureSink& sink) {
  if (!deinterlacer_) return StageResult::kOk;
  return deinterlacer_->Flush([&](const AVFrame& p) { return Scale(p, sink); });
}

}  // namespace nvcuvenc
