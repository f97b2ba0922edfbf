// A stage of the picture path that makes pictures from pictures (deinterlacing, scaling).
#pragma once

#include <functional>

#include "FFmpegPtr.h"
#include "StageResult.h"

namespace nvcuvenc {

// Receives a stage's pictures in order; pts is the frame number the picture came in with.
// The frame is lent for the call only: whoever keeps it takes a reference. Anything but
// kOk stops the stage, which returns that result.
using PictureSink = std::function<StageResult(const AVFrame& picture)>;

class IPictureStage {
 public:
  virtual ~IPictureStage() = default;

  // One picture (reference counted, pts = its frame number). The pictures that come out
  // go to `sink` in order, during this call or a later one.
  virtual StageResult Push(const AVFrame& picture, const PictureSink& sink) = 0;

  // The end of the stream: every picture still held back goes to `sink`.
  virtual StageResult Finish(const PictureSink& sink) = 0;
};

}  // namespace nvcuvenc
