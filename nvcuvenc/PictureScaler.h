// Converts pictures to planar 4:2:0 at a given size with swscale, into a frame it owns.
// The conversion runs on swscale's slice threads, one per CPU the process may use, as in
// ffmpeg's scale filter: it lies on the path of every picture, in front of the encoder's
// own threads.
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "FFmpegPtr.h"

namespace nvcuvenc {

class CPictureScaler {
 public:
  // Converts the picture (planes and line sizes of `format` at `width` x `height`) to
  // AV_PIX_FMT_YUV420P at `outWidth` x `outHeight`. The result belongs to the scaler and
  // stays valid until the next call; it is reference counted, so that whoever needs it
  // longer takes a reference (the next call then fills a fresh buffer). Null on failure.
  // The planes are only read, and only during the call.
  AVFrame* Convert(const uint8_t* const planes[], const int linesizes[], AVPixelFormat format,
                   int width, int height, int outWidth, int outHeight);
  // The same for a whole frame. The frame is only read.
  AVFrame* Convert(const AVFrame& picture, int outWidth, int outHeight);

  // swscale's slice threads for the conversions from the next one on (at least one).
  void SetThreads(int threads) { threads_ = std::max(threads, 1); }

 private:
  struct Conversion {
    int format;
    int width;
    int height;
    int outWidth;
    int outHeight;
    bool operator==(const Conversion&) const = default;
  };

  // Makes `scaler_` do `conversion`, keeping the context while it stays the same.
  bool Prepare(const Conversion& conversion);
  bool PrepareTarget(int width, int height);
  ScalerPtr scaler_;
  Conversion conversion_{-1, 0, 0, 0, 0};
  FramePtr target_;
  FramePtr source_;  // describes the planes handed to Convert; never frees them
  // Buffers of fresh targets. A target that someone still holds (the deinterlacer keeps
  // the last pictures) is replaced by a buffer from here, so that no picture needs new
  // memory from the system, with its page faults and zeroing.
  BufferPoolPtr pool_;
  int poolBytes_ = 0;
  int threads_ = 1;
};

}  // namespace nvcuvenc
