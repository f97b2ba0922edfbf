// Sources whose pictures are far smaller than the output, or tiny: every encoded frame
// must find room (an upscaled noisy source makes frames larger than its own pictures; a
// 16x16 source's first frame carries SEI and parameter sets larger than the picture), and a
// picture too small to deinterlace must pass as it is. Each output decodes completely.
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::ScratchDir;

namespace {

struct SizeCase {
  const char* name;
  const char* source;  // picture size of the clip (before its filter)
  const char* codec;
  std::vector<std::string> extra;
  int32_t width;  // output
  int32_t height;
};

const SizeCase kCases[] = {
    {"NoisyUpscale", "160x120", "libx264", {"-vf", "noise=alls=100:allf=t+u", "-qp", "0"}, 1920, 1088},
    {"Tiny16", "16x16", "libx264", {}, 16, 16},
    {"Tiny2", "16x16", "rawvideo", {"-vf", "scale=2:2", "-f", "matroska"}, 16, 16},
    {"Tiny1", "16x16", "rawvideo", {"-vf", "scale=1:1", "-f", "matroska"}, 16, 16},
};

class SourceSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SourceSizeTest, EveryPictureIsEncodedAndDecodes) {
  const SizeCase& c = GetParam();
  ScratchDir dir;
  const std::string source = dir.File("source.mkv");
  ASSERT_TRUE(MakeClip(source, c.source, 1, c.codec, c.extra));
  const int frames = CountFrames(source);
  ASSERT_GT(frames, 0);
  for (const int32_t deinterlace : {1, 0}) {
    SCOPED_TRACE(deinterlace);
    const std::string output = dir.File("out" + std::to_string(deinterlace) + ".mp4");
    Transcoder t;
    TranscoderParams p = t.Defaults();
    p.width = c.width;
    p.height = c.height;
    p.deinterlace = deinterlace;
    t.Prepare(source, output, p);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    EXPECT_EQ(end.status, 0);
    // The last picture is submitted once more with the end of the stream.
    const int written = CountFrames(output);
    EXPECT_GE(written, frames);
    EXPECT_LE(written, frames + 1);
    EXPECT_TRUE(ReadsToTheEnd(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, SourceSizeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
