// An open encoder as the encode stage drives it: libavcodec's send and receive calls.
#pragma once

#include "FFmpegPtr.h"

namespace nvcuvenc {

class IPictureEncoder {
 public:
  virtual ~IPictureEncoder() = default;

  // Hands one picture (pts = its frame number) to the encoder; null starts the drain.
  // Negative FFmpeg error code on failure.
  virtual int Send(const AVFrame* frame) = 0;

  // Takes the next finished packet into `packet`: 0 when one came, AVERROR(EAGAIN) when
  // the encoder needs more pictures, AVERROR_EOF after the drain, other negatives on error.
  virtual int Receive(AVPacket* packet) = 0;
};

}  // namespace nvcuvenc
