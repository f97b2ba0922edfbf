// A source whose clock steps back, on real files: the index finds its runs, the plan cuts
// within them, and each range read from a byte on gives exactly its run's pictures, even
// where the second run's times are among the first one's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"
#include "decoder/FrameConverter.h"
#include "decoder/VideoDecoder.h"
#include "segments/OpenInput.h"
#include "segments/PictureIndex.h"
#include "segments/SegmentPlan.h"

namespace {

using testing_support::RunFfmpeg;
using testing_support::ScratchDir;

constexpr int64_t kPicturesPerRun = 50;  // 2 s at 25 a second

// Two MPEG-TS recordings of 2 s joined byte by byte, the second's clock 13 pictures after
// the first's start (a camera whose clock restarted): its first 37 times lie among the
// first's, none is one of them. `extra` goes before the output of the second.
bool MakeRestart(const ScratchDir& dir, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  std::ofstream joined(path, std::ios::binary);
  for (const char* part : {"a.ts", "b.ts"}) {
    const bool second = part[0] == 'b';
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=160x128:rate=25", "-t",
                                  "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                                  "-bf", "2", "-output_ts_offset", second ? "10.52" : "10"};
    if (second) args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.File(part));
    if (!RunFfmpeg(args)) return false;
    joined << std::ifstream(dir.File(part), std::ios::binary).rdbuf();
  }
  return joined.good();
}

bool ReadIndex(const std::string& path, CPictureIndex* index, InputContextPtr* input) {
  std::string why;
  *input = OpenInput(path, &why);
  EXPECT_TRUE(*input) << why;
  if (!*input) return false;
  const bool read = index->Read(**input, -1, &why);
  EXPECT_TRUE(read) << why;
  return read;
}

// The times the decoder hands out for `range`, and the lead-in pictures it kept.
std::vector<int64_t> Decoded(const std::string& path, const SourceRange& range,
                             int32_t* leadIn) {
  CVideoDecoder decoder;
  CFrameConverter converter;
  VideoStreamInfo info{};
  std::vector<int64_t> times;
  if (!decoder.OpenInput(path.c_str())) return times;
  decoder.GetStreamInfo(0, &info);
  converter.Configure(info.pixelFormat, info.width, info.height, 0, 0, 0, 0);
  decoder.SetRange(range);
  decoder.SetLeadIn(kLeadInPictures);
  if (!decoder.InitDecoder(info.streamIndex)) return times;
  *leadIn = decoder.LeadInPictures();
  int64_t timestamp = 0;
  while (decoder.DecodeFrame(&timestamp, converter)) times.push_back(timestamp);
  return times;
}

TEST(ClockRunsTest, EachRangeHoldsThePicturesOfItsRunOnly) {
  const ScratchDir dir;
  const std::string path = dir.File("restart.ts");
  ASSERT_TRUE(MakeRestart(dir, path));
  CPictureIndex index;
  InputContextPtr input;
  ASSERT_TRUE(ReadIndex(path, &index, &input));
  ASSERT_TRUE(index.StepsBack());
  const std::vector<IndexedPicture>& pictures = index.Pictures();
  ASSERT_EQ(pictures.size(), static_cast<size_t>(2 * kPicturesPerRun));
  ASSERT_EQ(index.Runs().size(), 2u);
  EXPECT_EQ(index.Runs()[1].first, static_cast<size_t>(kPicturesPerRun));
  EXPECT_TRUE(index.Runs()[1].separate);
  EXPECT_EQ(index.RunOf(kPicturesPerRun - 1), 0u);
  EXPECT_EQ(index.RunOf(kPicturesPerRun), 1u);
  EXPECT_GT(pictures[kPicturesPerRun].pts, pictures[0].pts);  // among the first's times
  EXPECT_LT(pictures[kPicturesPerRun].pts, pictures[kPicturesPerRun - 1].pts);
  std::string why;
  EXPECT_TRUE(RunsReadApart(*input, index, &why)) << why;

  // About a second each: two ranges per run, none across the step.
  const int64_t second = 90000;
  const std::vector<SegmentRange> plan =
      PlanByRuns(index, {second, second, second, second}, second / 2, 1);
  ASSERT_EQ(plan.size(), 4u);
  const CPictureRange clock({}, input->start_time, index.TimeBase());
  int64_t first = 0;
  for (size_t k = 0; k < plan.size(); ++k) {
    SCOPED_TRACE("range " + std::to_string(k));
    ASSERT_GT(plan[k].pictures, 0);
    const int64_t end = first + plan[k].pictures;
    EXPECT_EQ(index.RunOf(first), index.RunOf(end - 1)) << "the range crosses the step";
    EXPECT_TRUE(pictures[first].key);
    SourceRange times{k == 0 ? 0 : clock.SourceTimeUs(plan[k].start),
                      clock.SourceTimeUs(plan[k].end)};
    const SourceRange range = ReadFromBytes(index, first, times);
    int32_t leadIn = -1;
    const std::vector<int64_t> decoded = Decoded(path, range, &leadIn);
    std::vector<int64_t> expected;
    for (int64_t j = first; j < end; ++j) expected.push_back(pictures[j].pts);
    EXPECT_EQ(decoded, expected);
    // Led in as one stream would be, across the step too.
    EXPECT_EQ(leadIn, k == 0 ? 0 : kLeadInPictures);
    first = end;
  }
  EXPECT_EQ(first, static_cast<int64_t>(pictures.size()));
}

// Where the clock steps back at a picture that is not a key one (the second recording
// joined from its ninth picture on, cut from its file at that picture's packet), the
// pictures after the step are decoded from pictures before it: no segment can start there,
// and the source is not cut at its steps.
TEST(ClockRunsTest, AStepBetweenKeyPicturesIsNotReadApart) {
  const ScratchDir dir;
  ASSERT_TRUE(MakeRestart(dir, dir.File("whole.ts")));
  CPictureIndex second;
  InputContextPtr input;
  ASSERT_TRUE(ReadIndex(dir.File("b.ts"), &second, &input));
  const IndexedPicture cut = second.Pictures()[8];
  ASSERT_FALSE(cut.key);
  ASSERT_GT(cut.pos, 0);
  const std::string path = dir.File("midway.ts");
  {
    std::ofstream joined(path, std::ios::binary);
    joined << std::ifstream(dir.File("a.ts"), std::ios::binary).rdbuf();
    std::ifstream rest(dir.File("b.ts"), std::ios::binary);
    rest.seekg(cut.pos);
    joined << rest.rdbuf();
  }
  CPictureIndex index;
  ASSERT_TRUE(ReadIndex(path, &index, &input));
  ASSERT_TRUE(index.StepsBack());
  ASSERT_EQ(index.Runs().size(), 2u);
  EXPECT_FALSE(index.Runs()[1].separate);
  std::string why;
  EXPECT_FALSE(RunsReadApart(*input, index, &why));
  EXPECT_EQ(why, "a picture after the step is decoded from pictures before it");
}

}  // namespace
