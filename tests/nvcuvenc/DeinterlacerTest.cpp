// The deinterlacing stage on its own: progressive pictures pass unchanged, combed ones are
// deinterlaced, and every picture comes out once, in order, with its number.
#include "CombDetector.h"
#include "Deinterlacer.h"
#include "PrepareStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "NvEncPictures.h"
#include "common/TestSupport.h"

namespace nvenc_test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 8;
// Pictures of a moving 12 Hz source woven in pairs: the fields show different moments.
constexpr char kWeave[] = "tinterlace=mode=interleave_top";
// Fields of a 50 Hz source, two to a picture: 25 pictures a second, none repeated.
constexpr char kInterlace[] = "interlace=scan=tff";

struct StageOutput {
  std::vector<Picture> pictures;
  std::vector<int64_t> numbers;
  std::vector<int> interlacedMarks;
};

StageOutput RunStage(const std::vector<Picture>& input) {
  nvcuvenc::CDeinterlacer stage;
  StageOutput out;
  EXPECT_TRUE(stage.Configure(kWidth, kHeight, 2));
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

// The first picture has no previous one to be judged against and passes as it is.
TEST(DeinterlacerStage, CombedPicturesAreDeinterlaced) {
  const auto input = MakePattern(kWidth, kHeight, kFrames, 12, kWeave);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  const StageOutput out = RunStage(input);
  ExpectAllInOrder(out, input.size());
  EXPECT_EQ(out.pictures[0].y, input[0].y);
  for (size_t i = 1; i < out.pictures.size(); ++i) {
    EXPECT_EQ(out.interlacedMarks[i], 0) << i;  // a deinterlaced picture is progressive
    EXPECT_LT(Combing(out.pictures[i]) * 3, Combing(input[i])) << i;
  }
}

// Flat pictures in the middle of an interlaced run cannot show combing: they pass
// unchanged, while their neighbours are deinterlaced. So do the first picture, judged
// against none, and the first after the flat ones, judged against a flat picture (as
// after a cut).
TEST(DeinterlacerStage, DecidesPerPicture) {
  auto input = MakePattern(kWidth, kHeight, kFrames, 50, kInterlace);
  const auto flat = MakeNumberedPictures(kWidth, kHeight, kFrames);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  for (size_t i = 3; i < 5; ++i) input[i] = flat[i];
  const StageOutput out = RunStage(input);
  ExpectAllInOrder(out, input.size());
  for (size_t i = 0; i < out.pictures.size(); ++i) {
    EXPECT_EQ(out.pictures[i].y == input[i].y, i == 0 || i == 3 || i == 4 || i == 5) << i;
  }
}

// The prepare stage with deinterlacing asked for: progressive pictures leave at once and
// unchanged until the first combed one, which starts the deinterlacer; from there pictures
// leave one call late. None is lost or reordered across the change.
// The source moves on across the change (picture i shows the moment i / 25 s either way).
TEST(PrepareStage, StartsDeinterlacingAtTheFirstCombedPicture) {
  auto input = MakePattern(kWidth, kHeight, kFrames);
  const auto woven = MakePattern(kWidth, kHeight, kFrames, 50, kInterlace);
  ASSERT_EQ(input.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(woven.size(), static_cast<size_t>(kFrames));
  constexpr size_t kFirstCombed = 4;
  for (size_t i = kFirstCombed; i < input.size(); ++i) input[i] = woven[i];

  nvcuvenc::CPrepareStage stage;
  ASSERT_TRUE(stage.Configure({kWidth, kHeight}, {kWidth, kHeight}, true, 2));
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

// Pushes `input` through a prepare stage with deinterlacing, the first `leadIn` of them with
// the numbers -leadIn .. -1 that lead a stream in, the others from 0.
StageOutput RunLedIn(const std::vector<Picture>& input, size_t leadIn) {
  StageOutput out;
  if (input.empty()) return out;
  const int width = input[0].width;
  const int height = input[0].height;
  nvcuvenc::CPrepareStage stage;
  EXPECT_TRUE(stage.Configure({width, height}, {width, height}, true, 2));
  const nvcuvenc::PictureSink sink = [&](const AVFrame& picture) {
    out.pictures.push_back(FromFrame(picture));
    out.numbers.push_back(picture.pts);
    return nvcuvenc::StageResult::kOk;
  };
  for (size_t i = 0; i < input.size(); ++i) {
    const FramePtr copy =
        ToFrame(input[i], static_cast<int64_t>(i) - static_cast<int64_t>(leadIn));
    EXPECT_EQ(stage.Push(*copy, sink), nvcuvenc::StageResult::kOk);
  }
  EXPECT_EQ(stage.Finish(sink), nvcuvenc::StageResult::kOk);
  return out;
}

// A stream led in by the pictures before its first one (a segment cut from a longer
// stream) gives, bit for bit, the pictures that the same pictures give in the middle of
// the longer stream: its first picture is judged against the lead-in's last and
// deinterlaced with it as yadif's previous picture. The lead-in pictures never leave the
// stage. A progressive stream led in stays bit for bit itself, its first picture too.
TEST(PrepareStage, LeadInGivesTheFirstPicturesTheirMidStreamState) {
  const auto woven = MakePattern(kWidth, kHeight, kFrames, 50, kInterlace);
  const auto progressive = MakePattern(kWidth, kHeight, kFrames);
  ASSERT_EQ(woven.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(progressive.size(), static_cast<size_t>(kFrames));
  for (const size_t leadIn : {size_t{1}, size_t{2}}) {
    const StageOutput whole = RunLedIn(woven, 0);
    const StageOutput led = RunLedIn(woven, leadIn);
    ExpectAllInOrder(led, woven.size() - leadIn);
    ASSERT_EQ(whole.pictures.size(), woven.size());
    for (size_t i = 0; i < led.pictures.size(); ++i) {
      EXPECT_TRUE(led.pictures[i].y == whole.pictures[i + leadIn].y) << leadIn << ": " << i;
      EXPECT_TRUE(led.pictures[i].u == whole.pictures[i + leadIn].u) << leadIn << ": " << i;
      EXPECT_LT(Combing(led.pictures[i]) * 3, Combing(woven[i + leadIn])) << leadIn << ": " << i;
    }
    const StageOutput still = RunLedIn(progressive, leadIn);
    ExpectAllInOrder(still, progressive.size() - leadIn);
    for (size_t i = 0; i < still.pictures.size(); ++i) {
      EXPECT_TRUE(still.pictures[i].y == progressive[i + leadIn].y) << leadIn << ": " << i;
      EXPECT_TRUE(still.pictures[i].v == progressive[i + leadIn].v) << leadIn << ": " << i;
    }
  }
}

// The detector on a stream: woven pictures of a moving source are combed from the second
// picture on (the first has none to be judged against), with the field order they were
// woven in; progressive pictures of the same source never are.
TEST(CombDetector, TellsWovenFromProgressivePictures) {
  struct Case {
    const char* filter;
    nvcuvenc::CombVerdict verdict;
  };
  for (const Case c : {Case{"", nvcuvenc::CombVerdict::kProgressive},
                       Case{kWeave, nvcuvenc::CombVerdict::kTopFieldFirst},
                       Case{"tinterlace=mode=interleave_bottom",
                            nvcuvenc::CombVerdict::kBottomFieldFirst}}) {
    const auto input = MakePattern(kWidth, kHeight, 12, c.filter[0] ? 25 : 12, c.filter);
    ASSERT_EQ(input.size(), 12u);
    nvcuvenc::CCombDetector detector;
    for (size_t i = 0; i < input.size(); ++i) {
      const FramePtr frame = ToFrame(input[i], static_cast<int64_t>(i));
      const auto verdict = detector.Judge(*frame, nvcuvenc::CCombDetector::Keep::kReference);
      EXPECT_EQ(verdict, i == 0 ? nvcuvenc::CombVerdict::kProgressive : c.verdict)
          << c.filter << " " << i;
    }
  }
}

// One row of a picture, on a column range, is brighter than the previous picture (flat
// 128), which makes the row stand out from its own neighbours and from the previous
// picture's by (level - 128) per pixel and changes it by as much; nothing else counts. A
// block counts only when it changed by 1024 or more: 15 columns of 72 do (1080), 16 of 64
// reach it exactly (1024), 14 of 72 do not (1008), wherever they lie: in the first 16
// columns, in columns past the last group of 16 (odd width), and across the border of two
// blocks, where each block holds only its own share. A row of the top field (even) weighs
// on the weave with the previous bottom field, one of the bottom field on the other.
TEST(CombDetector, MeasuresEveryColumnAndBlock) {
  struct Case {
    int row;
    int left;
    int columns;
    int level;
    uint64_t sum;  // own, the weave named and the field's change, over the moved blocks
  };
  constexpr int kOddWidth = 333;
  for (const Case c : {Case{20, 0, 15, 200, 1080}, Case{20, 0, 16, 192, 1024},
                       Case{20, 0, 14, 200, 0}, Case{20, 16, 16, 200, 1152},
                       Case{20, 324, 9, 255, 1143}, Case{20, 325, 8, 255, 0},
                       Case{20, 280, 30, 200, 22 * 72},
                       Case{20, 305, 28, 200, 15 * 72}, Case{21, 0, 15, 200, 1080},
                       Case{0, 0, 64, 255, 0}, Case{63, 0, 64, 255, 0}}) {
    Picture previous = MakeNumberedPictures(kOddWidth, 64, 1)[0];
    std::fill(previous.y.begin(), previous.y.end(), uint8_t{128});
    Picture picture = previous;
    std::fill_n(picture.y.begin() + c.row * kOddWidth + c.left, c.columns,
                static_cast<uint8_t>(c.level));
    const FramePtr frame = ToFrame(picture, 1);
    const FramePtr before = ToFrame(previous, 0);
    const nvcuvenc::CombMeasure m = nvcuvenc::MeasureCombing(
        {frame->data[0], frame->linesize[0], kOddWidth, 64},
        {before->data[0], before->linesize[0], kOddWidth, 64});
    const bool top = c.row % 2 == 0;
    const std::string where = std::to_string(c.row) + ":" + std::to_string(c.left) + "+" +
                              std::to_string(c.columns);
    EXPECT_EQ(m.own, c.sum) << where;
    EXPECT_EQ(top ? m.previousBottom : m.previousTop, c.sum) << where;
    EXPECT_EQ(top ? m.previousTop : m.previousBottom, 0u) << where;
    EXPECT_EQ(top ? m.topChange : m.bottomChange, c.sum) << where;
    EXPECT_EQ(top ? m.bottomChange : m.topChange, 0u) << where;
    EXPECT_EQ(m.movedBlocks > 0, c.sum > 0) << where;
  }
}

// The vector loops add up exactly what the plain loop does, on every kind of picture the
// detector meets (progressive, woven, telecined, grain, still) and on sizes that leave
// every remainder of the 32- and 16-column steps and of the 32-row bands, the narrowest
// and shortest included: so every verdict is the plain loop's.
TEST(CombDetector, EveryLoopMeasuresAsThePlainOne) {
  struct Clip {
    int width;
    int height;
    const char* graph;
  };
  const Clip clips[] = {
      {320, 240, "testsrc2=s=320x240:r=25"},
      {320, 240, "testsrc2=s=320x240:r=50,interlace=scan=tff"},
      {352, 240, "testsrc2=s=352x240:r=24000/1001,telecine"},
      {334, 98, "testsrc2=s=334x98:r=25,noise=alls=60:allf=t"},
      {64, 40, "testsrc2=s=64x40:r=50,tinterlace=mode=interleave_bottom"},
      {64, 64, "color=gray:s=64x64:r=25"},
  };
  // Views of the pictures' top left corners: every size up to the picture's, narrow and
  // short ones included (the detector reads the rows between the first and the last).
  const std::pair<int, int> views[] = {{0, 0}, {333, 97}, {47, 35}, {16, 3}, {1, 5},
                                       {33, 4}, {63, 33}, {31, 40}, {17, 31}};
  const nvcuvenc::CombLoops loops[] = {nvcuvenc::CombLoops::kWidest, nvcuvenc::CombLoops::kSse2,
                                       nvcuvenc::CombLoops::kAvx2};
  int compared = 0;
  for (const Clip& clip : clips) {
    const std::vector<Picture> pictures = MakeClip(clip.width, clip.height, 5, clip.graph);
    ASSERT_EQ(pictures.size(), 5u) << clip.graph;
    for (size_t i = 1; i < pictures.size(); ++i) {
      const FramePtr frame = ToFrame(pictures[i], 1);
      const FramePtr before = ToFrame(pictures[i - 1], 0);
      for (const auto& [viewWidth, viewHeight] : views) {
        const int w = viewWidth == 0 ? clip.width : viewWidth;
        const int h = viewHeight == 0 ? clip.height : viewHeight;
        if (w > clip.width || h > clip.height) continue;
        const nvcuvenc::LumaView now{frame->data[0], frame->linesize[0], w, h};
        const nvcuvenc::LumaView then{before->data[0], before->linesize[0], w, h};
        const nvcuvenc::CombMeasure plain =
            nvcuvenc::MeasureCombing(now, then, nvcuvenc::CombLoops::kPlain);
        for (const nvcuvenc::CombLoops l : loops) {
          if (!nvcuvenc::CombLoopsAvailable(l)) continue;
          const nvcuvenc::CombMeasure m = nvcuvenc::MeasureCombing(now, then, l);
          const std::string where = std::string(clip.graph) + " picture " + std::to_string(i) +
                                    " " + std::to_string(w) + "x" + std::to_string(h) +
                                    " loops " + std::to_string(static_cast<int>(l));
          EXPECT_EQ(m.own, plain.own) << where;
          EXPECT_EQ(m.previousTop, plain.previousTop) << where;
          EXPECT_EQ(m.previousBottom, plain.previousBottom) << where;
          EXPECT_EQ(m.topChange, plain.topChange) << where;
          EXPECT_EQ(m.bottomChange, plain.bottomChange) << where;
          EXPECT_EQ(m.movedBlocks, plain.movedBlocks) << where;
          ++compared;
        }
      }
    }
  }
  EXPECT_GE(compared, 6 * 4 * 2);  // the SSE2 loop and the widest on every picture at least
}

// Each limit of the rule from both sides, on measures that sit on it: the combing floor
// (1024), the own weave against a third of the cleaner weave with the previous picture, the
// field order margin (5/4), a repeated field (a quarter of the other field's change) and
// the own weave against the clean weave through it (3/2). Without a moved block the
// previous verdict stands.
TEST(CombDetector, RuleLimitsFromBothSides) {
  using nvcuvenc::CombVerdict;
  struct Case {
    const char* name;
    nvcuvenc::CombMeasure measure;  // own, previousTop, previousBottom, changes, blocks
    CombVerdict previous;
    CombVerdict verdict;
  };
  constexpr auto kP = CombVerdict::kProgressive;
  constexpr auto kT = CombVerdict::kTopFieldFirst;
  constexpr auto kB = CombVerdict::kBottomFieldFirst;
  const Case cases[] = {
      {"nothing moved, was progressive", {5000, 9000, 1000, 0, 0, 0}, kP, kP},
      {"nothing moved, was combed", {0, 0, 0, 0, 0, 0}, kB, kB},
      {"combing at the floor", {1024, 1280, 1024, 5000, 5000, 1}, kP, kT},
      {"combing below the floor", {1023, 1280, 1024, 5000, 5000, 1}, kT, kP},
      {"order margin reached", {1024, 1280, 1024, 5000, 5000, 1}, kP, kT},
      {"order margin missed", {1024, 1279, 1024, 5000, 5000, 1}, kP, kP},
      {"order margin, bottom first", {1024, 1024, 1280, 5000, 5000, 1}, kP, kB},
      {"order margin over the own weave", {4000, 4999, 1024, 5000, 5000, 1}, kP, kP},
      {"own weave at a third of the cleaner", {1366, 5123, 4098, 5000, 5000, 1}, kP, kT},
      {"own weave under a third of the cleaner", {1365, 5123, 4098, 5000, 5000, 1}, kP, kP},
      {"top field repeated", {1500, 1000, 1000, 1000, 4000, 1}, kP, kT},
      {"no field repeated", {1500, 1000, 1000, 1000, 3999, 1}, kP, kP},
      {"bottom field repeated", {1500, 1000, 1000, 4000, 1000, 1}, kP, kB},
      {"repeated, own weave at 3/2", {1500, 1000, 1000, 0, 4000, 1}, kP, kT},
      {"repeated, own weave under 3/2", {1499, 1000, 1000, 0, 4000, 1}, kP, kP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvcuvenc::JudgeCombing(c.measure, c.previous), c.verdict) << c.name;
  }
}

// Runs pictures through the prepare stage with deinterlacing, as the library's copies.
StageOutput RunPipeline(const std::vector<Picture>& input) { return RunLedIn(input, 0); }

// The pictures that left changed (deinterlaced), by number.
std::vector<size_t> Changed(const std::vector<Picture>& input, const StageOutput& out) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < std::min(input.size(), out.pictures.size()); ++i) {
    const Picture& p = out.pictures[i];
    if (p.y != input[i].y || p.u != input[i].u || p.v != input[i].v) changed.push_back(i);
  }
  return changed;
}

// A page of small text for drawtext.
std::string WritePage(const testing_support::ScratchDir& dir) {
  const std::string path = dir.File("page.txt");
  std::ofstream page(path);
  const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "elit", "sed", "tempor",
                         "magna", "aliqua", "enim", "minim", "veniam", "quis", "nostrud"};
  std::mt19937 random(5);
  for (int line = 0; line < 40; ++line) {
    for (int word = 0; word < 9; ++word) page << words[random() % 15] << ' ';
    page << '\n';
  }
  return path;
}

constexpr int kPageWidth = 352;
constexpr int kPageHeight = 288;

// Screen-like progressive clips that a detector judging each picture alone takes for
// combed: small text over a ruled area of one-pixel lines a line apart, still and
// scrolled by 1, 2 and 3 rows a picture; a spreadsheet grid with every other row ruled; a
// high-detail picture (with fine ruling) panned slowly across, diagonally and down;
// grain two pixels wide, new in every picture; the page with a moving cursor. Not one
// picture is deinterlaced: every picture leaves bit for bit as it came, in order.
TEST(CombDetector, LeavesProgressiveScreenContentAlone) {
  testing_support::ScratchDir dir;
  const std::string text = "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:"
                           "textfile=" + WritePage(dir) +
                           ":fontsize=9:line_spacing=3:x=4:y=4:fontcolor=black";
  const std::string ruled =
      "drawgrid=w=64:h=12:t=1:c=black,drawbox=x=0:y=0:w=iw:h=24:c=white:t=fill,"
      "drawgrid=w=iw:h=2:t=1:c=gray";
  const std::string page = "color=white:s=352x288:r=25," + ruled + "," + text;
  const std::string tall = "color=white:s=352x700:r=25," + ruled + "," + text;
  const std::string detail =
      "mandelbrot=s=480x400:start_scale=0.3:end_scale=0.3:maxiter=300,"
      "drawgrid=w=480:h=2:t=1:c=black@0.4";
  const std::pair<const char*, std::string> clips[] = {
      {"still page", page},
      {"scrolled 1 row a picture", tall + ",crop=352:288:0:'n'"},
      {"scrolled 2 rows a picture", tall + ",crop=352:288:0:'2*n'"},
      {"scrolled 3 rows a picture", tall + ",crop=352:288:0:'3*n'"},
      {"spreadsheet grid",
       "color=white:s=352x288:r=25,drawgrid=w=40:h=12:t=1:c=black,"
       "drawgrid=w=352:h=2:t=1:c=black@0.5"},
      {"detail panned across", detail + ",crop=352:288:'n':0"},
      {"detail panned diagonally", detail + ",crop=352:288:'n':'trunc(n/2)'"},
      {"detail panned down", detail + ",crop=352:288:0:'n'"},
      {"grain", "color=gray:s=176x288:r=25,noise=alls=40:allf=t,scale=352:288:flags=neighbor"},
      {"moving cursor", page + ",drawbox=x='20+175*t':y='30+125*t':w=9:h=14:c=black:t=fill"},
  };
  for (const auto& [name, graph] : clips) {
    const auto input = MakeClip(kPageWidth, kPageHeight, 16, graph);
    ASSERT_EQ(input.size(), 16u) << name;
    const StageOutput out = RunPipeline(input);
    ExpectAllInOrder(out, input.size());
    EXPECT_EQ(Changed(input, out).size(), 0u) << name;
  }
}

void WriteRaw(const std::vector<Picture>& pictures, const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  for (const Picture& p : pictures) {
    for (const auto* plane : {&p.y, &p.u, &p.v}) {
      file.write(reinterpret_cast<const char*>(plane->data()),
                 static_cast<std::streamsize>(plane->size()));
    }
  }
}

// ffmpeg's idet on a raw 4:2:0 file: how many pictures its single-picture test calls
// interlaced (top or bottom field first).
int IdetInterlaced(const std::string& raw, int width, int height) {
  const auto result = testing_support::RunProgram(
      {"ffmpeg", "-nostdin", "-hide_banner", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
       std::to_string(width) + "x" + std::to_string(height), "-i", raw, "-vf", "idet", "-f",
       "null", "-"});
  const size_t at = result.output.find("Single frame detection:");
  int tff = 0, bff = 0;
  if (at == std::string::npos ||
      std::sscanf(result.output.c_str() + at, "Single frame detection: TFF: %d BFF: %d", &tff,
                  &bff) != 2) {
    ADD_FAILURE() << result.output;
    return -1;
  }
  return tff + bff;
}

int IdetInterlaced(const std::vector<Picture>& pictures) {
  testing_support::ScratchDir dir;
  WriteRaw(pictures, dir.File("pictures.yuv"));
  return IdetInterlaced(dir.File("pictures.yuv"), pictures[0].width, pictures[0].height);
}

// The same for ffmpeg's yadif run on every picture of a lavfi source: how far idet can
// find a deinterlaced clip progressive (little motion between fields leaves it unsure).
int IdetInterlacedAfterYadif(const std::string& graph, int width, int height, int count) {
  testing_support::ScratchDir dir;
  const std::string raw = dir.File("yadif.yuv");
  if (!testing_support::RunFfmpeg({"-f", "lavfi", "-i", graph, "-frames:v", std::to_string(count),
                                   "-vf", "yadif=mode=send_frame:deint=all", "-pix_fmt",
                                   "yuv420p", "-f", "rawvideo", raw})) {
    return -1;
  }
  return IdetInterlaced(raw, width, height);
}

// Interlaced clips, top and bottom field first, at 576 and 1080 lines, fast and slow, and
// a slowly panned high-detail picture: at least 95 % of the combed pictures (all but the
// first, which has nothing to be judged against) are deinterlaced. idet, which calls
// nearly every input picture interlaced, calls at most a tenth of the output pictures so
// where the fields are far apart; where they are close (slow motion) it cannot tell
// even ffmpeg's own yadif on every picture from interlaced, and the output is then held
// to that (within a tenth of the pictures). In a telecined clip (3:2,
// 24 pictures a second in 30) exactly the two pictures in five that weave fields of two
// film pictures are deinterlaced.
TEST(CombDetector, DeinterlacesInterlacedClips) {
  struct Clip {
    const char* name;
    int width;
    int height;
    int count;
    bool fast;
    std::string graph;
  };
  const Clip clips[] = {
      {"576i top first", 720, 576, 24, true, "testsrc2=size=720x576:rate=50,interlace=scan=tff"},
      {"576i bottom first", 720, 576, 24, true,
       "testsrc2=size=720x576:rate=50,tinterlace=mode=interleave_bottom"},
      {"576i slow", 720, 576, 24, false, "testsrc2=size=720x576:rate=100,interlace=scan=bff"},
      {"1080i top first", 1920, 1080, 20, true, "testsrc2=size=1920x1080:rate=60,interlace=scan=tff"},
      {"1080i bottom first slow", 1920, 1080, 20, false,
       "testsrc2=size=1920x1080:rate=120,interlace=scan=bff"},
      {"slow pan", 352, 288, 24, false,
       "mandelbrot=s=720x400:start_scale=0.3:end_scale=0.3:maxiter=300,"
       "crop=352:288:'n':0,interlace=scan=tff"},
  };
  for (const Clip& c : clips) {
    const auto input = MakeClip(c.width, c.height, c.count, c.graph);
    ASSERT_EQ(input.size(), static_cast<size_t>(c.count)) << c.name;
    ASSERT_GE(IdetInterlaced(input), c.count * 9 / 10) << c.name;
    const StageOutput out = RunPipeline(input);
    ExpectAllInOrder(out, input.size());
    EXPECT_GE(Changed(input, out).size() * 100, static_cast<size_t>(c.count) * 95) << c.name;
    const int yadif = c.fast ? 0 : IdetInterlacedAfterYadif(c.graph, c.width, c.height, c.count);
    EXPECT_LE(IdetInterlaced(out.pictures), yadif + c.count / 10) << c.name;
  }
  const auto telecined =
      MakeClip(720, 480, 25, "testsrc2=size=720x480:rate=24000/1001,telecine=pattern=23");
  ASSERT_EQ(telecined.size(), 25u);
  const StageOutput out = RunPipeline(telecined);
  ExpectAllInOrder(out, telecined.size());
  std::vector<size_t> woven;
  for (size_t i = 0; i < telecined.size(); ++i) {
    if (i % 5 == 2 || i % 5 == 3) woven.push_back(i);
  }
  EXPECT_EQ(Changed(telecined, out), woven);
  for (size_t i : woven) EXPECT_LT(Combing(out.pictures[i]) * 3, Combing(telecined[i])) << i;
}

// An interlaced crawl (bars moving across, 4 pixels a field) in the bottom band of a
// still progressive picture, the band that ends the picture short of a whole block (1080
// and 270 lines): combing there alone is seen, and every picture but the first is
// deinterlaced.
TEST(CombDetector, DeinterlacesCombingInTheBottomBandAlone) {
  constexpr int kCrawlWidth = 160;
  for (const int height : {1080, 270}) {
    const int band = height / nvcuvenc::kCombBlock * nvcuvenc::kCombBlock;
    const std::string width = std::to_string(kCrawlWidth);
    const auto input = MakeClip(
        kCrawlWidth, height, 8,
        "smptehdbars=size=" + width + "x" + std::to_string(height) + ":rate=25[still];" +
            "nullsrc=size=" + width + "x" + std::to_string(height - band) +
            ":rate=50,format=yuv420p,"
            "geq=lum='if(lt(mod(X+4*N\\,64)\\,32)\\,220\\,40)':cb=128:cr=128,"
            "interlace=scan=tff[crawl];[still][crawl]overlay=0:" + std::to_string(band));
    ASSERT_EQ(input.size(), 8u) << height;
    const StageOutput out = RunPipeline(input);
    ExpectAllInOrder(out, input.size());
    EXPECT_EQ(out.pictures[0].y, input[0].y) << height;
    for (size_t i = 1; i < input.size(); ++i) {
      EXPECT_LT(Combing(out.pictures[i]) * 3, Combing(input[i])) << height << " " << i;
    }
  }
}

// Progressive, interlaced, progressive again (three sources, one stream): deinterlacing
// starts within two pictures of the first interlaced one and stops within two of the
// first progressive one; every picture leaves once, in order.
TEST(CombDetector, SwitchesBothWaysWithinTwoPictures) {
  const auto progressive = MakePattern(kWidth, kHeight, 10, 25);
  const auto interlaced = MakePattern(kWidth, kHeight, 12, 50, "interlace=scan=tff");
  const auto after = MakeClip(kWidth, kHeight, 10,
                              "mandelbrot=s=320x240:start_scale=0.5:end_scale=0.5,"
                              "scroll=h=0.01");
  ASSERT_EQ(progressive.size(), 10u);
  ASSERT_EQ(interlaced.size(), 12u);
  ASSERT_EQ(after.size(), 10u);
  std::vector<Picture> input = progressive;
  input.insert(input.end(), interlaced.begin(), interlaced.end());
  input.insert(input.end(), after.begin(), after.end());
  const StageOutput out = RunPipeline(input);
  ExpectAllInOrder(out, input.size());
  const std::vector<size_t> changed = Changed(input, out);
  ASSERT_FALSE(changed.empty());
  EXPECT_GE(changed.front(), 10u);
  EXPECT_LE(changed.front(), 12u);
  EXPECT_LT(changed.back(), 24u);
  // From its start to its end the interlaced run is deinterlaced without a gap.
  EXPECT_EQ(changed.size(), changed.back() - changed.front() + 1);
  EXPECT_GE(changed.back(), 21u);
}

}  // namespace
}  // namespace nvenc_test
