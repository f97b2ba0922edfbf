// Frames and pictures for the converter tests, made and checked with FFmpeg linked into the
// test (the code under test binds FFmpeg itself).
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace decoder_test {

struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

// A frame with FFmpeg's own (padded) line sizes, every sample drawn from a generator seeded
// with `seed`; 10-bit formats get 10-bit values. The bytes past each line's width hold 0xEE,
// so a copy that takes them shows.
FramePtr MakeFrame(AVPixelFormat format, int width, int height, uint32_t seed);

// A picture in one block with alignment 1, as the converter lays its pictures out.
struct Picture {
  AVPixelFormat format = AV_PIX_FMT_NONE;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
  uint8_t* planes[4] = {};
  int linesizes[4] = {};
};

// The frame's planes, copied unchanged into a packed picture.
Picture Pack(const AVFrame* frame);
// The frame converted by swscale (bicubic) to `format` at width x height.
Picture Scale(const AVFrame* frame, AVPixelFormat format, int width, int height);

struct Borders {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
};

// The output picture the encoder must find: `picture` placed at (left, top) of a picture
// that is larger by the borders, everything around it black in the picture's layout
// (planar 4:2:0, NV12, YUYV or UYVY).
std::vector<uint8_t> ExpectedOutput(const Picture& picture, const Borders& borders);

// Compares `expected.size()` bytes at `actual`, naming the first difference.
testing::AssertionResult SameBytes(const uint8_t* actual, const std::vector<uint8_t>& expected);

}  // namespace decoder_test
