// Every path of the converter, checked byte by byte: where the picture sits, the black
// around it, the surface code and the pitch.
#include "decoder/FrameConverter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "TestFrames.h"

namespace {

using decoder_test::Borders;
using decoder_test::ExpectedOutput;
using decoder_test::MakeFrame;
using decoder_test::Picture;

// One row of the layout table: the source given to Configure, the borders around it, and the
// layout and surface code expected back. Where source and output are equal the test expects the
// picture's own bytes, otherwise the result of a scaler run.
struct LayoutCase {
  const char* name;
  AVPixelFormat source;
  int width;
  int height;
  Borders borders;
  AVPixelFormat output;  // the layout handed to the encoder
  int surface;
};

// GoogleTest prints a failing parameter through this operator, so the message shows the row's name
// instead of the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const LayoutCase& c) { return out << c.name; }

constexpr Borders kNone{};
constexpr Borders kAll{8, 8, 16, 16};
// Four different values, so two sides mixed up would move the picture and show in the byte
// comparison.
constexpr Borders kUneven{3, 5, 1, 2};

// 4:2:0 planar, YUYV, UYVY and NV12 keep their layout, with surface codes 4, 1, 0 and 3; every
// other source here comes out as planar 4:2:0. YUVJ420P has the same planes as YUV420P but another
// value range, so it counts as a conversion too.
const LayoutCase kLayoutCases[] = {
    {"Yuv420p", AV_PIX_FMT_YUV420P, 320, 240, kNone, AV_PIX_FMT_YUV420P, 4},
    {"Yuv420pBordered", AV_PIX_FMT_YUV420P, 320, 240, kAll, AV_PIX_FMT_YUV420P, 4},
    {"Yuv420pOddSizeUnevenBorders", AV_PIX_FMT_YUV420P, 33, 17, kUneven, AV_PIX_FMT_YUV420P, 4},
    {"Yuyv", AV_PIX_FMT_YUYV422, 320, 240, kNone, AV_PIX_FMT_YUYV422, 1},
    {"YuyvBordered", AV_PIX_FMT_YUYV422, 320, 240, kAll, AV_PIX_FMT_YUYV422, 1},
    // An odd left border: the picture starts at the even column below it.
    {"YuyvOddSizeUnevenBorders", AV_PIX_FMT_YUYV422, 33, 17, kUneven, AV_PIX_FMT_YUYV422, 1},
    {"Uyvy", AV_PIX_FMT_UYVY422, 320, 240, kNone, AV_PIX_FMT_UYVY422, 0},
    {"UyvyBordered", AV_PIX_FMT_UYVY422, 320, 240, kAll, AV_PIX_FMT_UYVY422, 0},
    {"Nv12", AV_PIX_FMT_NV12, 320, 240, kNone, AV_PIX_FMT_NV12, 3},
    {"Nv12Bordered", AV_PIX_FMT_NV12, 320, 240, kAll, AV_PIX_FMT_NV12, 3},
    {"Nv12OddSizeUnevenBorders", AV_PIX_FMT_NV12, 33, 17, kUneven, AV_PIX_FMT_NV12, 3},
    {"Rgb24", AV_PIX_FMT_RGB24, 320, 240, kNone, AV_PIX_FMT_YUV420P, 4},
    {"Rgb24Bordered", AV_PIX_FMT_RGB24, 320, 240, kAll, AV_PIX_FMT_YUV420P, 4},
    {"FullRange420", AV_PIX_FMT_YUVJ420P, 320, 240, kNone, AV_PIX_FMT_YUV420P, 4},
    {"FullRange420Bordered", AV_PIX_FMT_YUVJ420P, 320, 240, kAll, AV_PIX_FMT_YUV420P, 4},
    {"Planar422", AV_PIX_FMT_YUV422P, 320, 240, kNone, AV_PIX_FMT_YUV420P, 4},
    {"Planar422Bordered", AV_PIX_FMT_YUV422P, 320, 240, kAll, AV_PIX_FMT_YUV420P, 4},
    {"TenBit422", AV_PIX_FMT_YUV422P10LE, 320, 240, kNone, AV_PIX_FMT_YUV420P, 4},
    {"TenBit422Bordered", AV_PIX_FMT_YUV422P10LE, 320, 240, kAll, AV_PIX_FMT_YUV420P, 4},
    {"TenBit422OddSizeUnevenBorders", AV_PIX_FMT_YUV422P10LE, 33, 17, kUneven,
     AV_PIX_FMT_YUV420P, 4},
};

// Bytes per row of the first plane. Packed 4:2:2 stores two pixels in four bytes, so an odd width
// is rounded up to a whole pair: 33 pixels take 4 * 17 = 68 bytes, while a planar or NV12 row of
// 33 takes 33.
int ExpectedPitch(AVPixelFormat layout, int width) {
  const bool packed = layout == AV_PIX_FMT_YUYV422 || layout == AV_PIX_FMT_UYVY422;
  return packed ? 4 * ((width + 1) / 2) : width;
}

class ConverterLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(ConverterLayouts, PlacesThePictureInBlackBorders) {
  const LayoutCase& c = GetParam();
  const Borders& b = c.borders;
  CFrameConverter converter;
  converter.Configure(c.source, c.width, c.height, b.top, b.bottom, b.left, b.right);
  const int width = c.width + b.left + b.right;
  const int height = c.height + b.top + b.bottom;
  EXPECT_EQ(converter.GetOutputWidth(), width);
  EXPECT_EQ(converter.GetOutputHeight(), height);
  EXPECT_EQ(converter.GetSurfaceFormat(), c.surface);
  EXPECT_EQ(converter.GetPitch(), ExpectedPitch(c.output, width));

  // Two pictures in a row: the second must replace the first completely.
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE("picture " + std::to_string(seed));
    const decoder_test::FramePtr frame = MakeFrame(c.source, c.width, c.height, seed);
    // The expected picture is built without the converter: packed as it is when the layout stays,
    // otherwise scaled to the output layout at unchanged size.
    const Picture placed = c.source == c.output
                               ? decoder_test::Pack(frame.get())
                               : decoder_test::Scale(frame.get(), c.output, c.width, c.height);
    converter.Convert(frame.get());
    EXPECT_EQ(converter.GetPitch(), ExpectedPitch(c.output, width));
    EXPECT_TRUE(decoder_test::SameBytes(converter.GetBuffer(), ExpectedOutput(placed, b)));
  }
}

// The row's name becomes part of the test's name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllPaths, ConverterLayouts, testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The borders of a 320 x 240 planar picture with 8 rows above and below, spelled out.
TEST(ConverterBorders, RowsAboveAndBelowAreBlackInEveryPlane) {
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_YUV420P, 320, 240, 8, 8, 0, 0);
  ASSERT_EQ(converter.GetOutputHeight(), 256);
  const decoder_test::FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, 320, 240, 7);
  converter.Convert(frame.get());
  const uint8_t* y = converter.GetBuffer();
  // The planes follow each other without gaps: 320 * 256 bytes of luma, then two chroma planes of
  // 160 * 128, half the size each way.
  const uint8_t* u = y + 320 * 256;
  const uint8_t* v = u + 160 * 128;
  auto rowIs = [](const uint8_t* row, int bytes, uint8_t value) {
    for (int i = 0; i < bytes; ++i) {
      if (row[i] != value) return false;
    }
    return true;
  };
  // Black is 16 in luma and 128 in chroma. The rows are the first and last of each border: 0 and 7
  // above, 248 (8 + 240) and 255 below.
  for (int row : {0, 7, 248, 255}) EXPECT_TRUE(rowIs(y + row * 320, 320, 16)) << row;
  // Eight luma rows are four chroma rows, so the lower border starts at 4 + 120 = 124.
  for (int row : {0, 3, 124, 127}) {
    EXPECT_TRUE(rowIs(u + row * 160, 160, 128)) << row;
    EXPECT_TRUE(rowIs(v + row * 160, 160, 128)) << row;
  }
  EXPECT_EQ(0, std::memcmp(y + 8 * 320, frame->data[0], 320));
  // The picture's last row, 239, lands on row 8 + 239 = 247. The source is stepped by its own
  // linesize, which may be wider than the picture.
  EXPECT_EQ(0, std::memcmp(y + 247 * 320, frame->data[0] + 239 * frame->linesize[0], 320));
  EXPECT_EQ(0, std::memcmp(u + 4 * 160, frame->data[1], 160));
  EXPECT_EQ(0, std::memcmp(v + 123 * 160, frame->data[2] + 119 * frame->linesize[2], 160));
}

}  // namespace
