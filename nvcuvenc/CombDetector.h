// Decides whether one picture shows combing: two fields of different moments woven
// into one frame. Judged on the picture alone, so every picture gets its own verdict.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

namespace nvcuvenc {

struct CombMeasure {
  // Combed pixels in the worst 32 x 32 block of luma; for a combed picture, the worst
  // block of the bands read up to the first combed one.
  int worstBlock = 0;
  bool combed = false;
};

// A luma pixel is combed when both lines next to it (the other field) differ from it by
// more than kCombDifference in the same direction while the lines two above and below (its
// own field) stay within it, and the pixel below stands out the other way: an alternating
// pattern rather than an edge or a thin line. It counts only when its left or right
// neighbour stands out the same way: combing runs along the edges of what moved, while
// grain and noisy textures make single pixels stand out by chance.
// The picture is combed when some 32 x 32 block holds at least kCombedPixelsPerBlock
// such pixels, so that a small moving object in a still picture counts as well.
inline constexpr int kCombDifference = 12;
inline constexpr int kCombBlock = 32;
inline constexpr int kCombedPixelsPerBlock = 16;

// Reads plane 0 (8-bit luma) of `picture`.
CombMeasure MeasureCombing(const AVFrame& picture);

}  // namespace nvcuvenc
