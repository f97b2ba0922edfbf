// The prepare stage: everything a picture goes through between the library's copy of it
// and the encoder: conversion to 4:2:0, deinterlacing (when id 19 asks for it) and scaling
// from the input size to the output size.
#pragma once

#include <memory>

#include "Deinterlacer.h"
#include "PictureScaler.h"
#include "PictureStage.h"
#include "SurfaceLayout.h"

namespace nvcuvenc {

class CPrepareStage final : public IPictureStage {
 public:
  // Pictures of `input` size become planar 4:2:0 pictures of `output` size. The scalers and
  // the deinterlacer run on `threads` slice threads each: they lie on the path of every
  // picture, in front of the encoder's own threads, and share the encoder's CPUs. False
  // when the deinterlacer cannot be set up.
  bool Configure(NVSize input, NVSize output, bool deinterlace, int threads);

  // Runs one picture (the library's copy, in any layout of SurfaceLayout.h) and hands every
  // picture that comes out to `sink`, in order: at once, or one call later once
  // deinterlacing has begun (at the first combed picture). A 4:2:0 picture of the output
  // size reaches the sink as the same frame; converted, scaled or deinterlaced ones are new
  // pictures in pooled buffers. A picture with a negative number leads the stream in: it
  // is judged and deinterlaced as any other, so that the pictures after it meet the state
  // they would meet in the middle of a stream, and never reaches the sink.
  StageResult Push(const AVFrame& picture, const PictureSink& sink) override;

  // Hands out every picture still held back.
  StageResult Finish(const PictureSink& sink) override;

 private:
  StageResult Scale(const AVFrame& picture, const PictureSink& sink);
  // True for a picture that goes past the deinterlacer.
  bool Bypass(const AVFrame& picture);

  NVSize output_{0, 0};
  std::unique_ptr<CDeinterlacer> deinterlacer_;  // only with deinterlacing
  CPictureScaler inputScaler_;   // the caller's layout to 4:2:0 before deinterlacing
  CPictureScaler outputScaler_;  // to the output size
};

}  // namespace nvcuvenc
