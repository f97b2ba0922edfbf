/*
 * Builds 4:2:0 test pictures, lays them out in the encoder's surface formats and measures how far
 * two pictures differ. Generated patterns come from an ffmpeg run whose raw output is cut into
 * pictures, while numbered ones carry their index in the luma level so that it can be read back
 * after encoding. Conversions and scaling borrow the plane pointers of a picture and pass through
 * one swscale helper. The functions share no state, and failures show up as gtest failures, an
 * empty or short vector, or a null frame.
 */
#include "NvEncPictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "common/TestSupport.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace nvenc_test {

// Starts out black in limited range (luma 16, chroma 128). Chroma sizes round up, so a width of 5
// has 3 chroma columns; the other functions here rely on the same rounding.
Picture Blank(int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  p.y.assign(static_cast<size_t>(width) * height, 16);
  p.u.assign(chroma, 128);
  p.v.assign(chroma, 128);
  return p;
}

namespace {

AVPixelFormat PixelFormat(int32_t surface) {
  switch (surface) {
    case NV_SURFACE_UYVY: return AV_PIX_FMT_UYVY422;
    case NV_SURFACE_YUY2: return AV_PIX_FMT_YUYV422;
    case NV_SURFACE_NV12: return AV_PIX_FMT_NV12;
    default: return AV_PIX_FMT_YUV420P;
  }
}

// The pointers borrow from p, which must outlive their use and not be resized meanwhile.
void Planes(const Picture& p, const uint8_t* planes[3], int linesizes[3]) {
  planes[0] = p.y.data();
  planes[1] = p.u.data();
  planes[2] = p.v.data();
  linesizes[0] = p.width;
  linesizes[1] = linesizes[2] = (p.width + 1) / 2;
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves only this function: the
// caller carries on with the destination as it had filled it.
void Convert(const uint8_t* const src[], const int srcLines[], AVPixelFormat srcFormat, int w,
             int h, uint8_t* const dst[], const int dstLines[], AVPixelFormat dstFormat,
             int dw, int dh) {
  SwsContext* sws = sws_getContext(w, h, srcFormat, dw, dh, dstFormat, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  ASSERT_NE(sws, nullptr);
  sws_scale(sws, src, srcLines, 0, h, dst, dstLines);
  sws_freeContext(sws);
}

}  // namespace

Picture FromFrame(const AVFrame& f) {
  Picture p = Blank(f.width, f.height);
  uint8_t* dst[3] = {p.y.data(), p.u.data(), p.v.data()};
  int lines[3] = {p.width, (p.width + 1) / 2, (p.width + 1) / 2};
  if (f.format == AV_PIX_FMT_YUV420P) {
    // Exact copy: the stage tests compare bytes.
    av_image_copy(dst, lines, const_cast<const uint8_t**>(f.data), f.linesize,
                  AV_PIX_FMT_YUV420P, f.width, f.height);
    return p;
  }
  Convert(f.data, f.linesize, static_cast<AVPixelFormat>(f.format), f.width, f.height, dst,
          lines, AV_PIX_FMT_YUV420P, f.width, f.height);
  return p;
}

FramePtr ToFrame(const Picture& p, int64_t pts) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = p.width;
  frame->height = p.height;
  frame->pts = pts;
  // Alignment 0 lets FFmpeg choose the row padding, so linesize can exceed the width and the
  // planes below are copied row by row.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const uint8_t* src[3];
  int lines[3];
  Planes(p, src, lines);
  av_image_copy(frame->data, frame->linesize, src, lines, AV_PIX_FMT_YUV420P, p.width, p.height);
  return frame;
}

std::vector<Picture> MakePattern(int width, int height, int count, int rate,
                                 const std::string& filter) {
  std::string graph = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":rate=" + std::to_string(rate);
  if (!filter.empty()) graph += "," + filter;
  return MakeClip(width, height, count, graph);
}

std::vector<Picture> MakeClip(int width, int height, int count, const std::string& graph) {
  testing_support::ScratchDir dir;
  const std::string raw = dir.File("pattern.yuv");
  // The frame limit counts pictures after the filters: with a filter that weaves two source frames
  // into one, 16 pictures use up 32 source frames.
  const std::vector<std::string> args{"-f",        "lavfi",   "-i",        graph,
                                      "-frames:v", std::to_string(count), "-pix_fmt",
                                      "yuv420p",   "-f",      "rawvideo",  raw};
  std::vector<Picture> pictures;
  if (!testing_support::RunFfmpeg(args)) return pictures;
  std::ifstream in(raw, std::ios::binary);
  for (int i = 0; i < count; ++i) {
    // The raw file has no headers, so the picture size alone sets where each plane ends: 320x240
    // takes 76800 + 2 * 19200 bytes. A graph of another size would shift every later plane.
    Picture p = Blank(width, height);
    in.read(reinterpret_cast<char*>(p.y.data()), static_cast<std::streamsize>(p.y.size()));
    in.read(reinterpret_cast<char*>(p.u.data()), static_cast<std::streamsize>(p.u.size()));
    in.read(reinterpret_cast<char*>(p.v.data()), static_cast<std::streamsize>(p.v.size()));
    // A picture cut short by the end of the file is dropped, so callers check the count they get.
    if (!in) break;
    pictures.push_back(std::move(p));
  }
  return pictures;
}

std::vector<Picture> MakeNumberedPictures(int width, int height, int count) {
  std::vector<Picture> pictures;
  for (int i = 0; i < count; ++i) {
    Picture p = Blank(width, height);
    // Index 34 gives 254, the highest level that fits; index 35 would wrap to 5 and no longer be
    // recognised.
    std::fill(p.y.begin(), p.y.end(), static_cast<uint8_t>(16 + 7 * i));
    pictures.push_back(std::move(p));
  }
  return pictures;
}

// Averaging and rounding absorb coding loss of up to about 3 levels: a mean of 38.2 gives 22.2 / 7
// = 3.17, so index 3. The luma must not be empty.
int PictureIndex(const Picture& picture) {
  double sum = 0;
  for (uint8_t v : picture.y) sum += v;
  return static_cast<int>(std::lround((sum / picture.y.size() - 16) / 7));
}

int TightPitch(int32_t surface, int width) {
  // Packed 4:2:2 stores two pixels in 4 bytes, so an odd width is rounded up to a whole pair: 5
  // pixels take 12 bytes.
  if (surface == NV_SURFACE_UYVY || surface == NV_SURFACE_YUY2) return 4 * ((width + 1) / 2);
  return width;
}

std::vector<uint8_t> ToSurface(const Picture& p, int32_t surface, int pitch) {
  const int h = p.height;
  const size_t chromaRows = static_cast<size_t>((h + 1) / 2);
  std::vector<uint8_t> out;
  uint8_t* dst[3] = {};
  int lines[3] = {};
  if (surface == NV_SURFACE_UYVY || surface == NV_SURFACE_YUY2) {
    out.assign(static_cast<size_t>(pitch) * h, 0);
    dst[0] = out.data();
    lines[0] = pitch;
  } else if (surface == NV_SURFACE_NV12) {
    // Interleaved chroma needs whole U and V pairs, so an odd pitch of 5 gives chroma rows of 6
    // bytes.
    const int chromaPitch = 2 * ((pitch + 1) / 2);
    out.assign(static_cast<size_t>(pitch) * h + chromaPitch * chromaRows, 0);
    dst[0] = out.data();
    dst[1] = out.data() + static_cast<size_t>(pitch) * h;
    lines[0] = pitch;
    lines[1] = chromaPitch;
  } else {
    const int chromaPitch = (pitch + 1) / 2;
    out.assign(static_cast<size_t>(pitch) * h + 2 * chromaPitch * chromaRows, 0);
    dst[0] = out.data();
    dst[1] = out.data() + static_cast<size_t>(pitch) * h;
    // U comes before V, each with half the luma pitch, rounded up.
    dst[2] = dst[1] + chromaPitch * chromaRows;
    lines[0] = pitch;
    lines[1] = lines[2] = chromaPitch;
  }
  const uint8_t* src[3];
  int srcLines[3];
  Planes(p, src, srcLines);
  Convert(src, srcLines, AV_PIX_FMT_YUV420P, p.width, p.height, dst, lines,
          PixelFormat(surface), p.width, p.height);
  return out;
}

Picture Scale(const Picture& p, int width, int height) {
  Picture out = Blank(width, height);
  const uint8_t* src[3];
  int srcLines[3];
  Planes(p, src, srcLines);
  uint8_t* dst[3] = {out.y.data(), out.u.data(), out.v.data()};
  int lines[3] = {width, (width + 1) / 2, (width + 1) / 2};
  Convert(src, srcLines, AV_PIX_FMT_YUV420P, p.width, p.height, dst, lines, AV_PIX_FMT_YUV420P,
          width, height);
  return out;
}

// Pools the squared errors of the three planes, so luma weighs four times as much as either chroma
// plane at even sizes. Both pictures must have the same size for the mean to hold.
double Psnr(const Picture& a, const Picture& b) {
  double error = 0;
  size_t count = 0;
  auto add = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      const double d = static_cast<double>(x[i]) - y[i];
      error += d * d;
    }
    count += x.size();
  };
  add(a.y, b.y);
  add(a.u, b.u);
  add(a.v, b.v);
  // Identical pictures would divide by zero, so they get a fixed 100; an error of 1 in every
  // sample gives about 48.1.
  if (error == 0) return 100;
  return 10 * std::log10(255.0 * 255.0 / (error / static_cast<double>(count)));
}

double Combing(const Picture& p) {
  double sum = 0;
  for (int r = 1; r + 1 < p.height; ++r) {
    for (int c = 0; c < p.width; ++c) {
      const double here = p.y[static_cast<size_t>(r) * p.width + c];
      const double up = p.y[static_cast<size_t>(r - 1) * p.width + c];
      const double down = p.y[static_cast<size_t>(r + 1) * p.width + c];
      // Positive only when the rows above and below lie on the same side of this one: 100, 50, 100
      // adds 2500, while the ramp 10, 20, 30 gives -100 and adds nothing.
      sum += std::max(0.0, (up - here) * (down - here));
    }
  }
  // The first and last rows lack a neighbour and are left out of the mean, so the picture needs at
  // least 3 rows.
  return sum / (static_cast<double>(p.width) * (p.height - 2));
}

}  // namespace nvenc_test
