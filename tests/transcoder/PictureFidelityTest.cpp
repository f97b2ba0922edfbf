// Outputs that a player shows like their source: the colour description travels from the
// source to the output in every container, and the colours a player computes from the
// output's pictures match the source's.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/NvEncApi.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::ProbeVideo;
using clip_support::ToUtf16;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

// The real encoder library is linked so that the library's lazy binding finds it by its
// soname, also under the sanitizers' dlopen.
[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const char* const kContainers[] = {"mp4", "mkv", "flv"};

// Transcodes `input` into `output` (container 0 MP4, 1 Matroska, 2 FLV) at the source's
// size with the library's defaults otherwise; the job's result.
int32_t Transcode(const std::string& input, const std::string& output, int32_t container) {
  CVandrel vandrel;
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = container;
  params.width = kWidth;
  params.height = kHeight;
  params.aspectX = params.aspectY = 1;
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  return vandrel.Transcode();
}

// The colour tags ffprobe reports: range, matrix, transfer, primaries.
std::string ColourTags(const std::string& file) {
  std::string tags;
  for (const std::string& value :
       ProbeVideo(file, "stream=color_range,color_space,color_transfer,color_primaries")) {
    tags += (tags.empty() ? "" : ",") + value;
  }
  return tags;
}

// The average PSNR of the RGB pictures that ffmpeg computes from `output` and from
// `source`, each read as its tags say; -1 when ffmpeg gave none.
double RgbPsnr(const std::string& output, const std::string& source) {
  const std::string size = std::to_string(kWidth) + ":" + std::to_string(kHeight);
  const auto r = RunProgram({"ffmpeg", "-nostdin", "-v", "info", "-i", output, "-i", source,
                             "-lavfi",
                             "[0:v]scale=" + size + ",format=gbrp,setpts=N/TB[a];[1:v]scale=" +
                                 size + ",format=gbrp,setpts=N/TB[b];[a][b]psnr",
                             "-f", "null", "-"});
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex(R"(PSNR .* average:([0-9.]+|inf))"))) return -1;
  return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

struct ColourCase {
  const char* name;
  std::vector<std::string> encoding;  // ffmpeg's options for the source after the picture
  const char* sourceFile;
  const char* expectedTags;  // range, matrix, transfer, primaries of the output
};

const ColourCase kColourCases[] = {
    {"Bt709",
     {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries",
      "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv"},
     "bt709.mp4", "tv,bt709,bt709,bt709"},
    {"Bt601",
     {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_primaries",
      "smpte170m", "-color_trc", "smpte170m", "-colorspace", "smpte170m"},
     "bt601.mkv", "tv,smpte170m,smpte170m,smpte170m"},
    // Full range, converted to limited: the tag says what the samples have become.
    {"FullRangeJpeg", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, "jpeg.avi",
     "tv,bt470bg,unknown,unknown"},
    // 10 bits become 8; the tags stay, so players still read PQ and HLG code values.
    {"Hdr10",
     {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
      "smpte2084", "-colorspace", "bt2020nc", "-x265-params", "log-level=error"},
     "hdr10.mp4", "tv,bt2020nc,smpte2084,bt2020"},
    {"Hlg",
     {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
      "arib-std-b67", "-colorspace", "bt2020nc", "-x265-params", "log-level=error"},
     "hlg.mkv", "tv,bt2020nc,arib-std-b67,bt2020"},
    // Nothing said, nothing guessed.
    {"Untagged", {"-c:v", "mpeg4", "-q:v", "2"}, "plain.mkv", "unknown,unknown,unknown,unknown"},
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ColourFidelity : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourFidelity, TagsAndColoursReachEveryContainer) {
  const ColourCase& c = GetParam();
  ScratchDir dir;
  const std::string source = dir.File(c.sourceFile);
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "testsrc2=size=" + std::to_string(kWidth) + "x" +
                                    std::to_string(kHeight) + ":rate=25",
                                "-t", "1"};
  args.insert(args.end(), c.encoding.begin(), c.encoding.end());
  args.push_back(source);
  ASSERT_TRUE(RunFfmpeg(args));
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(kContainers[container]);
    const std::string output = dir.File(std::string("out.") + kContainers[container]);
    ASSERT_EQ(Transcode(source, output, container), 0);
    EXPECT_EQ(ColourTags(output), c.expectedTags);
    EXPECT_GE(RgbPsnr(output, source), 35.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ColourFidelity, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
