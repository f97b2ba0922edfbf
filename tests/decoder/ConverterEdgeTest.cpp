// The converter with pictures it was not configured for, sizes that give no picture, and
// its buffer across Configure and Release.
extern "C" {
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestFrames.h"
#include "decoder/FrameConverter.h"

namespace {

using decoder_test::Borders;
using decoder_test::ExpectedOutput;
using decoder_test::MakeFrame;
using decoder_test::SameBytes;
using decoder_test::Scale;

// The black picture of a layout at this size with these borders.
std::vector<uint8_t> Black(AVPixelFormat layout, int width, int height, const Borders& b) {
  // A picture with no pixels of its own: everything is border.
  decoder_test::Picture nothing;
  nothing.format = layout;
  Borders all = b;
  all.right += width;
  all.bottom += height;
  return ExpectedOutput(nothing, all);
}

struct ChangedFrameCase {
  const char* name;
  AVPixelFormat configured;
  AVPixelFormat arriving;
  int width;   // of the arriving frame; the converter is configured for 64 x 48
  int height;
  Borders borders;
  AVPixelFormat layout;  // handed to the encoder
};

const ChangedFrameCase kChangedFrames[] = {
    {"Larger", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 128, 96, {}, AV_PIX_FMT_YUV420P},
    {"SmallerBordered", AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, 32, 24, {2, 4, 6, 8},
     AV_PIX_FMT_YUV420P},
    {"OtherFormat", AV_PIX_FMT_NV12, AV_PIX_FMT_YUV420P, 64, 48, {}, AV_PIX_FMT_NV12},
    {"OtherFormatAndSizePacked", AV_PIX_FMT_YUYV422, AV_PIX_FMT_RGB24, 30, 20, {2, 2, 2, 2},
     AV_PIX_FMT_YUYV422},
    {"ConvertedSourceShrinks", AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, 16, 12, {}, AV_PIX_FMT_YUV420P},
};

class ConverterChangedFrames : public testing::TestWithParam<ChangedFrameCase> {};

TEST_P(ConverterChangedFrames, ScalesToTheConfiguredSizeAndLayout) {
  const ChangedFrameCase& c = GetParam();
  const Borders& b = c.borders;
  CFrameConverter converter;
  converter.Configure(c.configured, 64, 48, b.top, b.bottom, b.left, b.right);
  const decoder_test::FramePtr frame = MakeFrame(c.arriving, c.width, c.height, 3);
  converter.Convert(frame.get());
  EXPECT_EQ(converter.GetOutputWidth(), 64 + b.left + b.right);
  EXPECT_TRUE(SameBytes(converter.GetBuffer(),
                        ExpectedOutput(Scale(frame.get(), c.layout, 64, 48), b)));
}

INSTANTIATE_TEST_SUITE_P(MidStream, ConverterChangedFrames, testing::ValuesIn(kChangedFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConverterEdges, OutputIsBlackBeforeTheFirstPicture) {
  CFrameConverter converter;
  for (AVPixelFormat layout :
       {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422}) {
    converter.Configure(layout, 20, 10, 1, 1, 2, 2);
    EXPECT_TRUE(SameBytes(converter.GetBuffer(), Black(layout, 20, 10, {1, 1, 2, 2})))
        << av_get_pix_fmt_name(layout);
  }
}

TEST(ConverterEdges, FormatSwscaleCannotReadLeavesTheBlackPicture) {
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_NONE, 32, 16, 0, 0, 0, 0);
  EXPECT_EQ(converter.GetSurfaceFormat(), 4);
  AVFrame frame{};  // no planes at all: nothing may read them
  frame.format = AV_PIX_FMT_NONE;
  frame.width = 32;
  frame.height = 16;
  converter.Convert(&frame);
  converter.Convert(&frame);
  EXPECT_TRUE(SameBytes(converter.GetBuffer(), Black(AV_PIX_FMT_YUV420P, 32, 16, {})));
  // A hardware format is refused the same way.
  converter.Configure(AV_PIX_FMT_VAAPI, 32, 16, 0, 0, 0, 0);
  frame.format = AV_PIX_FMT_VAAPI;
  converter.Convert(&frame);
  EXPECT_TRUE(SameBytes(converter.GetBuffer(), Black(AV_PIX_FMT_YUV420P, 32, 16, {})));
}

TEST(ConverterEdges, ZeroSizesNeitherReadNorWriteOutsideTheBuffer) {
  const decoder_test::FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, 64, 48, 4);
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_YUV420P, 0, 48, 0, 0, 0, 0);
  EXPECT_EQ(converter.GetOutputWidth(), 0);
  EXPECT_EQ(converter.GetPitch(), 0);
  converter.Convert(frame.get());

  // Borders around nothing: a black picture that stays black.
  converter.Configure(AV_PIX_FMT_NV12, 0, 0, 2, 2, 4, 4);
  EXPECT_EQ(converter.GetOutputWidth(), 8);
  EXPECT_EQ(converter.GetOutputHeight(), 4);
  converter.Convert(frame.get());
  EXPECT_TRUE(SameBytes(converter.GetBuffer(), Black(AV_PIX_FMT_NV12, 0, 0, {2, 2, 4, 4})));

  // Negative amounts count as none.
  converter.Configure(AV_PIX_FMT_YUV420P, 64, 48, -4, -4, -4, -4);
  EXPECT_EQ(converter.GetOutputWidth(), 64);
  converter.Convert(frame.get());
  EXPECT_TRUE(SameBytes(converter.GetBuffer(), ExpectedOutput(decoder_test::Pack(frame.get()), {})));
}

TEST(ConverterEdges, BufferGrowsOnlyForALargerPicture) {
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_YUV420P, 320, 240, 2, 2, 2, 2);
  const uint8_t* first = converter.GetBuffer();
  struct Step {
    int width, height;
    bool keeps;
  };
  for (const Step& step : {Step{160, 120, true}, Step{320, 240, true}, Step{640, 480, false}}) {
    const uint8_t* before = converter.GetBuffer();
    converter.Configure(AV_PIX_FMT_YUV420P, step.width, step.height, 2, 2, 2, 2);
    EXPECT_EQ(converter.GetBuffer() == before, step.keeps) << step.width;
    // The reused or new buffer serves the new layout completely.
    const decoder_test::FramePtr frame = MakeFrame(AV_PIX_FMT_YUV420P, step.width, step.height, 5);
    converter.Convert(frame.get());
    EXPECT_TRUE(SameBytes(converter.GetBuffer(),
                          ExpectedOutput(decoder_test::Pack(frame.get()), {2, 2, 2, 2})));
  }
  EXPECT_NE(converter.GetBuffer(), first);
}

TEST(ConverterEdges, ReleaseFreesAndLaterPicturesAreIgnored) {
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_RGB24, 64, 48, 0, 0, 0, 0);
  const decoder_test::FramePtr frame = MakeFrame(AV_PIX_FMT_RGB24, 64, 48, 6);
  converter.Convert(frame.get());
  converter.Release();
  EXPECT_EQ(converter.GetBuffer(), nullptr);
  converter.Convert(frame.get());
  converter.Release();
  // Usable again after a new Configure.
  converter.Configure(AV_PIX_FMT_RGB24, 64, 48, 0, 0, 0, 0);
  converter.Convert(frame.get());
  EXPECT_TRUE(SameBytes(converter.GetBuffer(),
                        ExpectedOutput(Scale(frame.get(), AV_PIX_FMT_YUV420P, 64, 48), {})));
}


// One plane of a 4:2:0 picture laid out with alignment 1, as rows of samples.
using Grid = std::vector<std::vector<uint8_t>>;

std::vector<Grid> Planes(const uint8_t* bytes, int width, int height) {
  std::vector<Grid> planes;
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : (width + 1) / 2;
    const int h = p == 0 ? height : (height + 1) / 2;
    Grid grid(static_cast<size_t>(h), std::vector<uint8_t>(static_cast<size_t>(w)));
    for (auto& row : grid) {
      std::copy(bytes, bytes + w, row.begin());
      bytes += w;
    }
    planes.push_back(grid);
  }
  return planes;
}

// The grid as a display matrix with these signs shows it: sides exchanged for a quarter
// turn, then mirrored left to right and top to bottom where its coefficients say so.
Grid Shown(const Grid& stored, const PictureTurn& turn) {
  Grid shown = stored;
  if (turn.SwapsSides()) {
    shown.assign(stored[0].size(), std::vector<uint8_t>(stored.size()));
    for (size_t y = 0; y < stored.size(); ++y)
      for (size_t x = 0; x < stored[0].size(); ++x) shown[x][y] = stored[y][x];
  }
  if (turn.a + turn.c < 0)
    for (auto& row : shown) std::reverse(row.begin(), row.end());
  if (turn.b + turn.d < 0) std::reverse(shown.begin(), shown.end());
  return shown;
}

// Every turn and mirror of an odd-sized picture with borders: each plane, chroma with its
// rounded-up size included, lands where the display matrix shows it.
TEST(ConverterEdges, TurnedPicturesAreTheShownPictures) {
  const PictureTurn turns[] = {{-1, 0, 0, 1}, {1, 0, 0, -1}, {-1, 0, 0, -1}, {0, 1, 1, 0},
                               {0, -1, 1, 0}, {0, 1, -1, 0}, {0, -1, -1, 0}};
  const auto frame = MakeFrame(AV_PIX_FMT_YUV420P, 7, 5, 11);
  CFrameConverter plain;
  plain.Configure(AV_PIX_FMT_YUV420P, 7, 5, 1, 0, 2, 0);
  plain.Convert(frame.get());
  const auto stored = Planes(plain.GetBuffer(), plain.GetOutputWidth(), plain.GetOutputHeight());
  for (const PictureTurn& turn : turns) {
    SCOPED_TRACE(testing::Message() << turn.a << " " << turn.b << " " << turn.c << " " << turn.d);
    CFrameConverter turned;
    turned.SetTurn(turn);
    turned.Configure(AV_PIX_FMT_YUV420P, 7, 5, 1, 0, 2, 0);
    turned.Convert(frame.get());
    EXPECT_EQ(turned.GetSurfaceFormat(), 4);
    ASSERT_EQ(turned.GetOutputWidth(), turn.SwapsSides() ? 6 : 9);
    ASSERT_EQ(turned.GetOutputHeight(), turn.SwapsSides() ? 9 : 6);
    EXPECT_EQ(turned.GetPitch(), turned.GetOutputWidth());
    const auto shown =
        Planes(turned.GetBuffer(), turned.GetOutputWidth(), turned.GetOutputHeight());
    for (int p = 0; p < 3; ++p) EXPECT_EQ(shown[p], Shown(stored[p], turn)) << "plane " << p;
  }
}

}  // namespace
