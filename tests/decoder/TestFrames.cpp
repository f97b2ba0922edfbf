/*
 * Builds the input frames and the expected bytes that the converter tests compare against.
 * MakeFrame allocates a frame and fills it with seeded noise; Pack and Scale turn a frame into a
 * tightly packed Picture, one by copying and one through swscale. ExpectedOutput then lays that
 * Picture out with black borders, one AppendPlane call per plane, and SameBytes holds the result
 * against a buffer. Setup failures throw, while a mismatch comes back as an assertion result.
 */
#include "TestFrames.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <random>
#include <stdexcept>

namespace decoder_test {

namespace {

// Rounds up so that an odd size keeps its last column or row: 5 gives 3.
int HalfUp(int value) { return (value + 1) / 2; }

// Negating before and after the shift makes it round up: for height 5 and a shift of 1, -5 >> 1 is
// -3, so 3 rows.
int PlaneRows(AVPixelFormat format, int height, int plane) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const bool chroma = plane == 1 || plane == 2;
  return chroma ? -((-height) >> desc->log2_chroma_h) : height;
}

// Draws run plane by plane, line by line, so a seed gives the same picture for the same format and
// size. The first null plane ends the fill.
void FillPlanes(AVFrame* frame, uint32_t seed) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
  const bool tenBit = desc->comp[0].depth == 10;
  std::mt19937 random(seed);
  for (int p = 0; p < 4 && frame->data[p]; ++p) {
    const int bytes = av_image_get_linesize(format, frame->width, p);
    for (int y = 0; y < PlaneRows(format, frame->height, p); ++y) {
      uint8_t* line = frame->data[p] + ptrdiff_t(y) * frame->linesize[p];
      // Marks the whole line first; the samples then overwrite just the visible width, leaving the
      // mark in the padding.
      std::memset(line, 0xEE, frame->linesize[p]);
      for (int x = 0; x < bytes; x += tenBit ? 2 : 1) {
        const uint32_t value = random();
        if (tenBit) {
          const uint16_t sample = value & 0x3FF;
          std::memcpy(line + x, &sample, 2);
        } else {
          line[x] = static_cast<uint8_t>(value);
        }
      }
    }
  }
}

// The plane pointers lead into the picture's own `bytes`. Moving the picture keeps them valid, but
// a copy's pointers would still lead into the original's block.
Picture EmptyPicture(AVPixelFormat format, int width, int height) {
  Picture picture;
  picture.format = format;
  picture.width = width;
  picture.height = height;
  picture.bytes.resize(av_image_get_buffer_size(format, width, height, 1));
  av_image_fill_arrays(picture.planes, picture.linesizes, picture.bytes.data(), format, width,
                       height, 1);
  return picture;
}

// One layout's plane: `rows` lines of `units` units of `unitBytes` bytes; the picture's
// units sit at [left, left + pictureUnits) x [top, top + pictureRows).
struct PlaneModel {
  int units, rows, unitBytes;
  int left, top, pictureUnits, pictureRows;
  // Needs `unitBytes` entries, since AppendPlane indexes it by the byte within the unit.
  std::vector<uint8_t> black;  // one unit of border
};

// Appends without line padding, so the order of the calls sets the order of the planes in `out`.
// The source is read only for units inside the picture.
void AppendPlane(std::vector<uint8_t>& out, const PlaneModel& m, const uint8_t* source,
                 int sourceLinesize) {
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.units; ++x) {
      const bool inside = x >= m.left && x < m.left + m.pictureUnits && y >= m.top &&
                          y < m.top + m.pictureRows;
      for (int b = 0; b < m.unitBytes; ++b) {
        // Output positions are shifted back to the picture's origin: with left 2 and 2-byte units,
        // byte 1 of unit 3 is source byte (3 - 2) * 2 + 1 = 3.
        out.push_back(inside ? source[ptrdiff_t(y - m.top) * sourceLinesize +
                                      (x - m.left) * m.unitBytes + b]
                             : m.black[b]);
      }
    }
  }
}

}  // namespace

FramePtr MakeFrame(AVPixelFormat format, int width, int height, uint32_t seed) {
  FramePtr frame(av_frame_alloc());
  // Format and size must be set before av_frame_get_buffer, which derives the planes from them.
  frame->format = format;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("av_frame_get_buffer");
  FillPlanes(frame.get(), seed);
  return frame;
}

Picture Pack(const AVFrame* frame) {
  const auto format = static_cast<AVPixelFormat>(frame->format);
  Picture picture = EmptyPicture(format, frame->width, frame->height);
  // Copies by each side's own line size, which drops the frame's padding.
  av_image_copy(picture.planes, picture.linesizes, const_cast<const uint8_t**>(frame->data),
                frame->linesize, format, frame->width, frame->height);
  return picture;
}

Picture Scale(const AVFrame* frame, AVPixelFormat format, int width, int height) {
  Picture picture = EmptyPicture(format, width, height);
  SwsContext* context = sws_getContext(frame->width, frame->height,
                                       static_cast<AVPixelFormat>(frame->format), width, height,
                                       format, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!context) throw std::runtime_error("sws_getContext");
  sws_scale(context, frame->data, frame->linesize, 0, frame->height, picture.planes,
            picture.linesizes);
  sws_freeContext(context);
  return picture;
}

// For a 64x48 planar 4:2:0 picture with borders of 2, the luma is 68x52 and each chroma plane
// 34x26, 5304 bytes in all.
std::vector<uint8_t> ExpectedOutput(const Picture& picture, const Borders& b) {
  const int width = picture.width + b.left + b.right;
  const int height = picture.height + b.top + b.bottom;
  const int w = picture.width;
  const int h = picture.height;
  std::vector<uint8_t> out;
  switch (picture.format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_NV12: {
      AppendPlane(out, {width, height, 1, b.left, b.top, w, h, {16}}, picture.planes[0],
                  picture.linesizes[0]);
      // Sizes round up but offsets round down: a left border of 3 starts the chroma picture at
      // unit 1.
      const PlaneModel chroma{HalfUp(width), HalfUp(height), 1,         b.left / 2,
                              b.top / 2,     HalfUp(w),      HalfUp(h), {128}};
      if (picture.format == AV_PIX_FMT_NV12) {
        // NV12 shares the chroma geometry; one unit is now an interleaved pair of bytes.
        PlaneModel pairs = chroma;
        pairs.unitBytes = 2;
        pairs.black = {128, 128};
        AppendPlane(out, pairs, picture.planes[1], picture.linesizes[1]);
      } else {
        AppendPlane(out, chroma, picture.planes[1], picture.linesizes[1]);
        AppendPlane(out, chroma, picture.planes[2], picture.linesizes[2]);
      }
      return out;
    }
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_UYVY422: {
      // Units are pixel pairs: Y0 U Y1 V (YUYV) or U Y0 V Y1 (UYVY).
      const std::vector<uint8_t> black = picture.format == AV_PIX_FMT_YUYV422
                                             ? std::vector<uint8_t>{16, 128, 16, 128}
                                             : std::vector<uint8_t>{128, 16, 128, 16};
      // Two pixels share a unit, so only horizontal values are halved; lines and the top border
      // count in full.
      AppendPlane(out, {HalfUp(width), height, 4, b.left / 2, b.top, HalfUp(w), h, black},
                  picture.planes[0], picture.linesizes[0]);
      return out;
    }
    default:
      throw std::logic_error("no output layout for this format");
  }
}

// `actual` must hold at least `expected.size()` bytes; anything beyond them is not compared.
testing::AssertionResult SameBytes(const uint8_t* actual, const std::vector<uint8_t>& expected) {
  if (!actual) return testing::AssertionFailure() << "no buffer";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) {
      return testing::AssertionFailure() << "byte " << i << " of " << expected.size() << " is "
                                         << int(actual[i]) << ", expected " << int(expected[i]);
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace decoder_test
