// Everything a picture goes through between NVEncodeFrame and the encoder: reading the
// caller's layout, deinterlacing (when id 19 asks for it) and scaling from the input
// size to the output size.
#pragma once

#include <memory>

#include "Deinterlacer.h"
#include "PictureScaler.h"
#include "SurfaceLayout.h"

namespace nvcuvenc {

// How a 4:2:0 picture of the output size that needs no work reaches the sink.
enum class PictureHandoff {
  // A reference-counted frame over the caller's bytes, so that the encoder reads them
  // without a copy. Only for an encoder that has copied the picture (or let go of it) by
  // the time the sink returns.
  kLend,
  // A frame that owns no buffer: the encoder copies it.
  kBorrow,
};
// Either way a picture whose view has an owner (the library's own copy) reaches the sink
// as a reference to it, so that the sink may keep it beyond the call.

class CPicturePipeline {
 public:
  // Pictures of `input` size become planar 4:2:0 pictures of `output` size. Pictures that
  // are converted, scaled or deinterlaced are new pictures in pooled buffers already.
  bool Configure(NVSize input, NVSize output, bool deinterlace, PictureHandoff handoff);

  // Runs one picture (its pts becomes `frameNumber`) and hands every picture that comes
  // out to `sink`, in order: at once, or one call later once deinterlacing has begun (at
  // the first combed picture). A 4:2:0 picture of the output size reaches the sink as the
  // handoff says.
  bool Push(const SurfaceView& view, int64_t frameNumber, const PictureSink& sink);

  // Hands out every picture still held back.
  bool Finish(const PictureSink& sink);

 private:
  bool Scale(const AVFrame& picture, const PictureSink& sink);
  // True for a picture that goes past the deinterlacer.
  bool Bypass(const AVFrame& picture) const;
  AVFrame* Wrap(const SurfaceView& view);

  NVSize output_{0, 0};
  PictureHandoff handoff_ = PictureHandoff::kBorrow;
  std::unique_ptr<CDeinterlacer> deinterlacer_;  // only with deinterlacing
  CPictureScaler inputScaler_;   // the caller's layout to 4:2:0 before deinterlacing
  CPictureScaler outputScaler_;  // to the output size
  FramePtr wrapper_;             // describes the caller's memory; never frees it
};

}  // namespace nvcuvenc
