// The deinterlacing stage on its own: progressive pictures pass unchanged, combed ones are
// deinterlaced, and every picture comes out once, in order, with its number.
#include "CombDetector.h"
#include "Deinterlacer.h"

#include <gtest/gtest.h>

#include "NvEncPictures.h"

namespace nvenc_test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 8;
// Pictures of a moving 12 Hz source woven in pairs: the fields show different moments.
constexpr char kWeave[] = "tinterlace=mode=interleave_top";

struct StageOutput {
  std::vector<Picture> pictures;
  std::vector<int64_t> numbers;
  std::vector<int> interlacedMarks;
};

StageOutput RunStage(const std::vector<Picture>& input) {
  nvcuvenc::CDeinterlacer stage;
  StageOutput out;
  EXPECT_TRUE(stage.Configure(kWidth, kHeight));
  const nvcuvenc::PictureSink sink = [&](AVFrame* picture) {
    out.pictures.push_back(FromFrame(*picture));
    out.numbers.push_back(picture->pts);
    out.interlacedMarks.push_back(picture->interlaced_frame);
    return true;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    FramePtr frame = ToFrame(input[i], static_cast<int64_t>(i));
    EXPECT_TRUE(stage.Push(frame.get(), sink));
  }
  EXPECT_TRUE(stage.Flush(sink));
  return out;
}

void ExpectAllInOrder(const StageOutput& out, size_t count) {
  ASSERT_EQ(out.numbers.size(), count);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(out.numbers[i], static_cast<int64_t>(i));
}

TEST(DeinterlacerStage, ProgressivePicturesPassBitIdentical) {
  const auto input = MakePattern(kWidth, kHeight, kFrames);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  const StageOutput out = RunStage(input);
  ExpectAllInOrder(out, input.size());
  for (size_t i = 0; i < out.pictures.size(); ++i) {
    EXPECT_EQ(out.interlacedMarks[i], 0) << i;
    EXPECT_EQ(out.pictures[i].y, input[i].y) << i;
    EXPECT_EQ(out.pictures[i].u, input[i].u) << i;
    EXPECT_EQ(out.pictures[i].v, input[i].v) << i;
  }
}

TEST(DeinterlacerStage, CombedPicturesAreDeinterlaced) {
  const auto input = MakePattern(kWidth, kHeight, kFrames, 12, kWeave);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  const StageOutput out = RunStage(input);
  ExpectAllInOrder(out, input.size());
  for (size_t i = 0; i < out.pictures.size(); ++i) {
    EXPECT_EQ(out.interlacedMarks[i], 0) << i;  // a deinterlaced picture is progressive
    EXPECT_LT(Combing(out.pictures[i]) * 3, Combing(input[i])) << i;
  }
}

// Flat pictures in the middle of an interlaced run cannot show combing: they are judged on
// their own and pass unchanged, while their neighbours are deinterlaced.
TEST(DeinterlacerStage, DecidesPerPicture) {
  auto input = MakePattern(kWidth, kHeight, kFrames, 12, kWeave);
  const auto flat = MakeNumberedPictures(kWidth, kHeight, kFrames);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  for (size_t i = 3; i < 5; ++i) input[i] = flat[i];
  const StageOutput out = RunStage(input);
  ExpectAllInOrder(out, input.size());
  for (size_t i = 0; i < out.pictures.size(); ++i) {
    EXPECT_EQ(out.pictures[i].y == input[i].y, i == 3 || i == 4) << i;
  }
}

TEST(CombDetector, TellsWovenFromProgressivePictures) {
  for (const bool woven : {false, true}) {
    const auto input = woven ? MakePattern(kWidth, kHeight, 20, 25, kWeave)
                             : MakePattern(kWidth, kHeight, 20);
    ASSERT_EQ(input.size(), 20u);
    for (size_t i = 0; i < input.size(); ++i) {
      FramePtr frame = ToFrame(input[i], 0);
      const nvcuvenc::CombMeasure measure = nvcuvenc::MeasureCombing(*frame);
      EXPECT_EQ(measure.combed, woven) << i << ": " << measure.worstBlock;
    }
  }
  // A single thin line is an edge, not combing.
  auto line = MakeNumberedPictures(kWidth, kHeight, 1)[0];
  for (int row : {100, 101, 140}) {
    std::fill_n(line.y.begin() + row * kWidth, kWidth, uint8_t{235});
  }
  EXPECT_FALSE(nvcuvenc::MeasureCombing(*ToFrame(line, 0)).combed);
}

}  // namespace
}  // namespace nvenc_test
