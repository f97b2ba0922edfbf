// The converter's pictures lent to the encoder library: a lent picture is never written
// until every loan of it is back, the next picture goes into another slot with the same
// borders, and slots given back serve again.
extern "C" {
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestFrames.h"
#include "decoder/FrameConverter.h"

namespace {

using decoder_test::MakeFrame;

struct LendCase {
  const char* name;
  AVPixelFormat format;
  PictureTurn turn;
};

const LendCase kLendCases[] = {
    {"Planar", AV_PIX_FMT_YUV420P, {}},
    {"Nv12", AV_PIX_FMT_NV12, {}},
    {"Packed", AV_PIX_FMT_YUYV422, {}},
    {"Converted", AV_PIX_FMT_RGB24, {}},
    {"Turned", AV_PIX_FMT_YUV420P, {0, 1, -1, 0}},
};

constexpr int kWidth = 30;
constexpr int kHeight = 20;

AVPixelFormat SurfaceLayout(int32_t surface) {
  switch (surface) {
    case 0: return AV_PIX_FMT_UYVY422;
    case 1: return AV_PIX_FMT_YUYV422;
    case 3: return AV_PIX_FMT_NV12;
    default: return AV_PIX_FMT_YUV420P;
  }
}

void Configure(CFrameConverter& converter, const LendCase& c) {
  converter.SetTurn(c.turn);
  converter.Configure(c.format, kWidth, kHeight, 2, 4, 3, 1);
}

// The output picture's bytes.
std::vector<uint8_t> Bytes(const CFrameConverter& converter, const uint8_t* at) {
  const int size = av_image_get_buffer_size(SurfaceLayout(converter.GetSurfaceFormat()),
                                            converter.GetOutputWidth(),
                                            converter.GetOutputHeight(), 1);
  return {at, at + size};
}

class ConverterLend : public testing::TestWithParam<LendCase> {
 protected:
  // What a converter that never lends makes of picture `seed`.
  std::vector<uint8_t> Expected(uint32_t seed) {
    CFrameConverter reference;
    Configure(reference, GetParam());
    reference.Convert(MakeFrame(GetParam().format, kWidth, kHeight, seed).get());
    return Bytes(reference, reference.GetBuffer());
  }
  void Convert(CFrameConverter& converter, uint32_t seed) {
    converter.Convert(MakeFrame(GetParam().format, kWidth, kHeight, seed).get());
  }
};

TEST_P(ConverterLend, LentPictureStaysAsItWasUntilGivenBack) {
  CFrameConverter converter;
  Configure(converter, GetParam());
  Convert(converter, 1);
  const uint8_t* first = converter.GetBuffer();
  ASSERT_TRUE(converter.LendPicture());

  Convert(converter, 2);
  const uint8_t* second = converter.GetBuffer();
  EXPECT_NE(second, first);
  EXPECT_EQ(Bytes(converter, first), Expected(1));
  EXPECT_EQ(Bytes(converter, second), Expected(2));  // a new slot, borders and all
  ASSERT_TRUE(converter.LendPicture());
  ASSERT_TRUE(converter.LendPicture());  // the same picture twice, as a repeated last one

  CPictureSlots::Returned(first, converter.PictureLender());
  Convert(converter, 3);
  EXPECT_EQ(converter.GetBuffer(), first);  // given back: it serves again
  EXPECT_EQ(Bytes(converter, first), Expected(3));
  EXPECT_EQ(Bytes(converter, second), Expected(2));

  // Not lent: the next picture is written in its place.
  Convert(converter, 4);
  EXPECT_EQ(converter.GetBuffer(), first);
  EXPECT_EQ(Bytes(converter, first), Expected(4));

  // One of the two loans back: still lent.
  CPictureSlots::Returned(second, converter.PictureLender());
  ASSERT_TRUE(converter.LendPicture());
  Convert(converter, 5);
  EXPECT_EQ(Bytes(converter, second), Expected(2));
  EXPECT_EQ(Bytes(converter, first), Expected(4));
  EXPECT_EQ(Bytes(converter, converter.GetBuffer()), Expected(5));
  // The loans still out come back (as the library's always do), so nothing stays behind.
  CPictureSlots::Returned(second, converter.PictureLender());
  CPictureSlots::Returned(first, converter.PictureLender());
}

// Loans outlive the converter's configuration and the converter itself: the memory stays
// until it comes back (AddressSanitizer sees any read after it went).
TEST_P(ConverterLend, LoansOutliveReleaseAndTheConverter) {
  auto converter = std::make_unique<CFrameConverter>();
  Configure(*converter, GetParam());
  Convert(*converter, 6);
  const uint8_t* lent = converter->GetBuffer();
  ASSERT_TRUE(converter->LendPicture());
  void* lender = converter->PictureLender();
  const std::vector<uint8_t> expected = Expected(6);
  converter->Release();
  Configure(*converter, GetParam());
  Convert(*converter, 7);
  converter.reset();
  EXPECT_EQ(std::vector<uint8_t>(lent, lent + expected.size()), expected);
  CPictureSlots::Returned(lent, lender);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConverterLend, testing::ValuesIn(kLendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// At most kMaxLent slots go out; beyond that the picture is not lent (the encoder copies
// it) and the converter writes the next picture in its place.
TEST(ConverterLendBound, NoMoreThanTheBoundIsLent) {
  CFrameConverter converter;
  converter.Configure(AV_PIX_FMT_YUV420P, kWidth, kHeight, 0, 0, 0, 0);
  std::vector<const uint8_t*> lent;
  for (uint32_t i = 0; i < CPictureSlots::kMaxLent; ++i) {
    converter.Convert(MakeFrame(AV_PIX_FMT_YUV420P, kWidth, kHeight, i).get());
    ASSERT_TRUE(converter.LendPicture()) << i;
    lent.push_back(converter.GetBuffer());
  }
  converter.Convert(MakeFrame(AV_PIX_FMT_YUV420P, kWidth, kHeight, 99).get());
  const uint8_t* spare = converter.GetBuffer();
  EXPECT_FALSE(converter.LendPicture());
  converter.Convert(MakeFrame(AV_PIX_FMT_YUV420P, kWidth, kHeight, 100).get());
  EXPECT_EQ(converter.GetBuffer(), spare);
  for (const uint8_t* slot : lent) CPictureSlots::Returned(slot, converter.PictureLender());
  EXPECT_TRUE(converter.LendPicture());
  CPictureSlots::Returned(converter.GetBuffer(), converter.PictureLender());
}

}  // namespace
