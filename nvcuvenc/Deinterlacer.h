// The deinterlacing stage (id 19): decides per picture whether it shows combing and
// deinterlaces only those that do. Progressive pictures leave it bit for bit unchanged.
#pragma once

#include "CombDetector.h"
#include "FFmpegPtr.h"
#include "PictureStage.h"

namespace nvcuvenc {

class CDeinterlacer {
 public:
  // Builds the filter chain for planar 4:2:0 pictures of this size: yadif with
  // deint=interlaced, which deinterlaces the pictures marked interlaced and passes every
  // other one through as a reference to the same bytes. Each picture is marked from the
  // comb detector's verdict on it against the picture before (CCombDetector), with the
  // field order it finds, so a progressive picture among interlaced ones is left alone.
  // yadif runs on `threads` slice threads (at least one).
  bool Configure(int width, int height, int threads);
  // yadif needs three lines and three columns: a smaller picture has no fields to weave.
  static bool CanWorkOn(int width, int height) { return width >= 3 && height >= 3; }

  // Every picture of the stream is judged in order: by PassesBy while nothing has gone in,
  // else by Push. True when `picture` may go past the deinterlacer: nothing has gone in
  // since Configure and this picture is not combed. When false, the picture must be the
  // next one pushed; judged again there against itself, nothing has moved and it keeps
  // its verdict. `keep` tells how the detector may keep the picture until the next one.
  bool PassesBy(const AVFrame& picture, CCombDetector::Keep keep);

  // Takes a reference to `picture` (planar 4:2:0, reference counted, pts = frame number).
  // yadif holds one picture back to look ahead, so pictures come out one call later.
  StageResult Push(const AVFrame& picture, const PictureSink& sink);

  // True once a picture has gone in since Configure.
  bool Started() const { return started_; }

  // Ends the input and hands out every picture still held back.
  StageResult Flush(const PictureSink& sink);

 private:
  StageResult Drain(const PictureSink& sink);

  FilterGraphPtr graph_;
  AVFilterContext* source_ = nullptr;  // owned by graph_
  AVFilterContext* sink_ = nullptr;    // owned by graph_
  FramePtr marked_;   // the reference handed to the chain
  FramePtr scratch_;  // leaving the chain
  bool started_ = false;
  CCombDetector detector_;
};

}  // namespace nvcuvenc
