// The deinterlacing stage on its own: progressive pictures pass unchanged, combed ones are
// deinterlaced, and every picture comes out once, in order, with its number.
#include "CombDetector.h"
#include "Deinterlacer.h"
#include "PrepareStage.h"

#include <gtest/gtest.h>

#include <random>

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
  const nvcuvenc::PictureSink sink = [&](const AVFrame& picture) {
    out.pictures.push_back(FromFrame(picture));
    out.numbers.push_back(picture.pts);
    out.interlacedMarks.push_back(picture.interlaced_frame);
    return nvcuvenc::StageResult::kOk;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    FramePtr frame = ToFrame(input[i], static_cast<int64_t>(i));
    EXPECT_EQ(stage.Push(*frame, sink), nvcuvenc::StageResult::kOk);
  }
  EXPECT_EQ(stage.Flush(sink), nvcuvenc::StageResult::kOk);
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

// The prepare stage with deinterlacing asked for: progressive pictures leave at once and
// unchanged until the first combed one, which starts the deinterlacer; from there pictures
// leave one call late. None is lost or reordered across the change.
TEST(PrepareStage, StartsDeinterlacingAtTheFirstCombedPicture) {
  auto input = MakePattern(kWidth, kHeight, kFrames);
  const auto woven = MakePattern(kWidth, kHeight, kFrames, 12, kWeave);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(woven.size(), static_cast<size_t>(kFrames));
  constexpr size_t kFirstCombed = 4;
  for (size_t i = kFirstCombed; i < input.size(); ++i) input[i] = woven[i];

  nvcuvenc::CPrepareStage stage;
  ASSERT_TRUE(stage.Configure({kWidth, kHeight}, {kWidth, kHeight}, true));
  StageOutput out;
  const nvcuvenc::PictureSink sink = [&](const AVFrame& picture) {
    out.pictures.push_back(FromFrame(picture));
    out.numbers.push_back(picture.pts);
    return nvcuvenc::StageResult::kOk;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    const FramePtr copy = ToFrame(input[i], static_cast<int64_t>(i));
    ASSERT_EQ(stage.Push(*copy, sink), nvcuvenc::StageResult::kOk);
    EXPECT_EQ(out.numbers.size(), i < kFirstCombed ? i + 1 : i) << i;
  }
  ASSERT_EQ(stage.Finish(sink), nvcuvenc::StageResult::kOk);
  ExpectAllInOrder(out, input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (i < kFirstCombed) {
      EXPECT_EQ(out.pictures[i].y, input[i].y) << i;
      EXPECT_EQ(out.pictures[i].v, input[i].v) << i;
    } else {
      EXPECT_LT(Combing(out.pictures[i]) * 3, Combing(input[i])) << i;
    }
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
  // Grain: every pixel on its own, so some stand out from the lines next to them by chance,
  // but never along a row as the edge of a moving object does.
  auto grain = MakeNumberedPictures(kWidth, kHeight, 1)[0];
  std::mt19937 random(7);
  std::uniform_int_distribution<int> level(100, 156);
  for (uint8_t& pixel : grain.y) pixel = static_cast<uint8_t>(level(random));
  const nvcuvenc::CombMeasure grainy = nvcuvenc::MeasureCombing(*ToFrame(grain, 0));
  EXPECT_FALSE(grainy.combed) << grainy.worstBlock;
}

// Combing in a patch of alternating lines, counted exactly wherever the patch lies: in the
// first columns, in the columns beyond the last whole group of 16 (an odd width), and
// across the border of two blocks, where each block holds only its own share. A single
// column alternates without a neighbour that does the same and is not combing. A block
// with 16 combed pixels is combed, one with 15 is not.
TEST(CombDetector, CountsEveryColumnAndBlock) {
  struct Case {
    int left;
    int columns;
    int lines;
    int worstBlock;
  };
  constexpr int kOddWidth = 333;
  // From line 10 on, `lines` lines alternate. The first two and the last three lack part
  // of the neighbourhood that they or the line below them need, so each column holds
  // lines - 5 combed pixels.
  for (const Case c : {Case{0, 4, 10, 20}, Case{0, 3, 10, 15}, Case{329, 4, 10, 20},
                       Case{30, 4, 10, 10}, Case{100, 7, 10, 35}, Case{50, 1, 10, 0},
                       Case{0, 4, 9, 16}, Case{329, 4, 9, 16}, Case{329, 3, 10, 15},
                       Case{100, 8, 7, 16}, Case{100, 5, 8, 15}}) {
    Picture picture = MakeNumberedPictures(kOddWidth, 64, 1)[0];
    std::fill(picture.y.begin(), picture.y.end(), uint8_t{128});
    for (int row = 10; row < 10 + c.lines; ++row) {
      std::fill_n(picture.y.begin() + row * kOddWidth + c.left, c.columns,
                  static_cast<uint8_t>(row % 2 ? 200 : 60));
    }
    const nvcuvenc::CombMeasure measure = nvcuvenc::MeasureCombing(*ToFrame(picture, 0));
    EXPECT_EQ(measure.worstBlock, c.worstBlock) << c.left << "+" << c.columns << "x" << c.lines;
    EXPECT_EQ(measure.combed, c.worstBlock >= 16) << c.left << "+" << c.columns << "x" << c.lines;
  }
}

// The luma difference limit (12) from both sides, in patterns where each single comparison
// with the limit changes the count. Four columns repeat a pattern of four lines from top
// to bottom; the first band of blocks reads 30 of them, so a pattern where every line
// stands out opposite to the next counts 120 pixels.
//  - "dip": lines L, L+d, L, L+20. The first line's upper neighbour differs by 20, its
//    lower one by d; the third line's by d and 20. With d = 12 neither line stands out,
//    the second line does not either, and the fourth, which does, has nothing opposite
//    below it: 0. With d = 13 all four stand out by turns.
//  - "peak": the same turned upside down in brightness (H, H-d, H, H-20).
//  - "field": lines L, L+100, L+s, L+100: the first and third lines differ from their own
//    field's lines by s; up to 12 they stay calm and count, from 13 on nothing does.
// Each pattern runs in the first columns and in the columns past the last group of 16.
TEST(CombDetector, DifferencesCountFromJustAboveTheLimit) {
  struct Case {
    const char* name;
    int lines[4];
    int worstBlock;
  };
  const Case cases[] = {
      {"dip at the limit", {60, 72, 60, 80}, 0},
      {"dip above the limit", {60, 73, 60, 80}, 120},
      {"peak at the limit", {200, 188, 200, 180}, 0},
      {"peak above the limit", {200, 187, 200, 180}, 120},
      {"field within the limit", {60, 160, 72, 160}, 120},
      {"field beyond the limit", {60, 160, 73, 160}, 0},
  };
  constexpr int kOddWidth = 333;
  for (const Case& c : cases) {
    for (const int left : {0, 329}) {
      Picture picture = MakeNumberedPictures(kOddWidth, 64, 1)[0];
      std::fill(picture.y.begin(), picture.y.end(), uint8_t{128});
      for (int row = 0; row < 64; ++row) {
        std::fill_n(picture.y.begin() + row * kOddWidth + left, 4,
                    static_cast<uint8_t>(c.lines[row % 4]));
      }
      const nvcuvenc::CombMeasure measure = nvcuvenc::MeasureCombing(*ToFrame(picture, 0));
      EXPECT_EQ(measure.worstBlock, c.worstBlock) << c.name << " at " << left;
      EXPECT_EQ(measure.combed, c.worstBlock > 0) << c.name << " at " << left;
    }
  }
}

}  // namespace
}  // namespace nvenc_test
