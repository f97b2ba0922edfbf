// Test pictures: generated patterns, the library's surface layouts, comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/NvEncApi.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <memory>

namespace nvenc_test {

// A planar 4:2:0 picture, planes tightly packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
};

// `count` pictures of FFmpeg's testsrc2 pattern (moving), `filter` applied when given
// (e.g. "tinterlace=mode=interleave_top" on a 50 Hz source for combed pictures).
std::vector<Picture> MakePattern(int width, int height, int count, int rate = 25,
                                 const std::string& filter = "");

// `count` pictures of any lavfi source graph (e.g. "color=white:s=64x64,drawgrid=..."),
// which must make pictures of `width` x `height`.
std::vector<Picture> MakeClip(int width, int height, int count, const std::string& graph);

// Flat grey pictures whose luma level tells their index (16 + 7 * index).
std::vector<Picture> MakeNumberedPictures(int width, int height, int count);
int PictureIndex(const Picture& picture);

// The picture in a surface layout of the library at the given pitch.
std::vector<uint8_t> ToSurface(const Picture& picture, int32_t surface, int pitch);
int TightPitch(int32_t surface, int width);

// Scales with swscale (bicubic), for comparing scaled output.
Picture Scale(const Picture& picture, int width, int height);

Picture Blank(int width, int height);

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
// A reference-counted 4:2:0 frame holding the picture, and back.
FramePtr ToFrame(const Picture& picture, int64_t pts);
Picture FromFrame(const AVFrame& frame);

double Psnr(const Picture& a, const Picture& b);

// Mean of max(0, (above - p) * (below - p)) over the luma: large where lines alternate
// (combing), small for pictures without it.
double Combing(const Picture& picture);

}  // namespace nvenc_test
