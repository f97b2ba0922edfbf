// The option string libx264 gets: the lookahead's threads for an encoder that decides
// picture types as the encoder of a whole job on more CPUs would (a segment's encoder).
#include <gtest/gtest.h>

#include <string>

#include "CodecOptions.h"

namespace {

struct LookaheadCase {
  const char* name;
  int height;
  int32_t preset;
  int32_t tune;
  int32_t decisionCpus;
  const char* expected;  // in the x264 option string; null: no lookahead threads given
};

class X264Lookahead : public testing::TestWithParam<LookaheadCase> {};

TEST_P(X264Lookahead, FollowsTheJobsCpus) {
  const LookaheadCase& c = GetParam();
  nvcuvenc::EncoderSettings s;
  s.outputSize = NVSize{c.height * 16 / 9, c.height};
  s.preset = c.preset;
  s.tune = c.tune;
  s.decisionCpus = c.decisionCpus;
  const std::string params = nvcuvenc::X264Params(s, false);
  if (c.expected == nullptr) {
    EXPECT_EQ(params.find("lookahead-threads"), std::string::npos) << params;
  } else {
    EXPECT_NE(params.find(c.expected), std::string::npos) << params;
  }
}

// What x264 itself chooses for an encoder of the job's frame threads (1.5 per CPU): one
// lookahead thread per 3 of them at veryfast, per 6 at medium, at most one per 128 lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, X264Lookahead,
    testing::Values(
        LookaheadCase{"OwnCpus", 1080, NV_PRESET_VERYFAST, NV_TUNE_NONE, 0, nullptr},
        LookaheadCase{"Veryfast15Cpus", 1080, NV_PRESET_VERYFAST, NV_TUNE_NONE, 15,
                      ":lookahead-threads=7"},
        LookaheadCase{"CappedByHeight", 1080, NV_PRESET_VERYFAST, NV_TUNE_NONE, 64,
                      ":lookahead-threads=8"},
        LookaheadCase{"Medium720", 720, NV_PRESET_MEDIUM, NV_TUNE_NONE, 15,
                      ":lookahead-threads=3"},
        LookaheadCase{"Faster", 1080, NV_PRESET_FASTER, NV_TUNE_NONE, 8,
                      ":lookahead-threads=3"},
        LookaheadCase{"Small", 240, NV_PRESET_VERYFAST, NV_TUNE_NONE, 15,
                      ":lookahead-threads=1"},
        LookaheadCase{"SlowerLeftToX264", 1080, NV_PRESET_SLOWER, NV_TUNE_NONE, 15, nullptr},
        LookaheadCase{"SlicedLeftToX264", 1080, NV_PRESET_VERYFAST, NV_TUNE_ZEROLATENCY, 15,
                      nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
