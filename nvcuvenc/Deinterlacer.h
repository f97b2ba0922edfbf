// The deinterlacing stage (id 19): decides per picture whether it shows combing and
// deinterlaces only those that do. Progressive pictures leave it bit for bit unchanged.
#pragma once

#include <functional>

#include "FFmpegPtr.h"

namespace nvcuvenc {

// Receives the stage's pictures in order; pts is the frame number the picture came in
// with. The frame is only lent for the call. False stops the stage.
using PictureSink = std::function<bool(AVFrame* picture)>;

class CDeinterlacer {
 public:
  // Builds the two filter chains for planar 4:2:0 pictures of this size:
  //   idet (classifies each picture from its neighbours: top or bottom field first,
  //   progressive or undetermined) and yadif with deint=interlaced (deinterlaces the
  //   pictures marked interlaced, passes every other one through as a reference).
  // The classification of one picture alone marks it (idet's single-picture detection),
  // so a progressive picture among interlaced ones is still left alone.
  bool Configure(int width, int height);

  // Takes a reference to `picture` (planar 4:2:0, reference counted, pts = frame number).
  // Each stage holds one picture back to look ahead, so the pictures come out later.
  bool Push(const AVFrame* picture, const PictureSink& sink);

  // Ends the input and hands out every picture still held back.
  bool Flush(const PictureSink& sink);

 private:
  bool BuildChain(FilterGraphPtr& graph, AVFilterContext*& source, AVFilterContext*& sink,
                  const char* filters, int width, int height);
  bool DrainDetector(const PictureSink& sink);
  bool DrainDeinterlacer(const PictureSink& sink);

  FilterGraphPtr detectGraph_;
  AVFilterContext* detectSource_ = nullptr;  // owned by detectGraph_
  AVFilterContext* detectSink_ = nullptr;
  FilterGraphPtr deinterlaceGraph_;
  AVFilterContext* deinterlaceSource_ = nullptr;  // owned by deinterlaceGraph_
  AVFilterContext* deinterlaceSink_ = nullptr;
  FramePtr detected_;  // between the two chains
  FramePtr scratch_;   // leaving the stage
};

}  // namespace nvcuvenc
