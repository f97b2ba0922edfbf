// Outputs that a player shows like their source: the colour description travels from the
// source to the output in every container, and the colours a player computes from the
// output's pictures match the source's; pictures that the source says to turn are shown
// turned, through the container's display matrix or turned themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "binding/NvEncApi.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::PatchFile;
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
// `source`, each read as its tags say, at `size` ("W:H"); -1 when ffmpeg gave none.
// `outputShown` and `sourceShown` are filters that show each as a player would, when
// ffmpeg is not to turn them itself ("" lets it).
double RgbPsnr(const std::string& output, const std::string& source,
               const std::string& size = std::to_string(kWidth) + ":" + std::to_string(kHeight),
               const std::string& outputShown = "", const std::string& sourceShown = "") {
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "info"};
  if (!outputShown.empty() || !sourceShown.empty()) args.push_back("-noautorotate");
  args.insert(args.end(), {"-i", output});
  if (!outputShown.empty() || !sourceShown.empty()) args.push_back("-noautorotate");
  args.insert(args.end(), {"-i", source, "-lavfi",
                           "[0:v]" + outputShown + (outputShown.empty() ? "" : ",") + "scale=" +
                               size + ",format=gbrp,setpts=N/TB[a];[1:v]" + sourceShown +
                               (sourceShown.empty() ? "" : ",") + "scale=" + size +
                               ",format=gbrp,setpts=N/TB[b];[a][b]psnr",
                           "-f", "null", "-"});
  const auto r = RunProgram(args);
  // The psnr filter's summary: "PSNR r:... g:... b:... average:38.97 min:... max:...".
  const size_t summary = r.output.rfind("average:");
  if (summary == std::string::npos) return -1;
  const std::string value = r.output.substr(summary + 8, r.output.find(' ', summary) - summary - 8);
  return value == "inf" ? 99.0 : std::atof(value.c_str());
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

// The display matrix ffprobe reports for the first video stream, "" without one.
std::string DisplayMatrix(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "stream_side_data=displaymatrix", "-of", "default=nw=1", file});
  return r.output;
}

struct TurnCase {
  const char* name;
  const char* rotate;     // the rotate tag that gives the source its display matrix
  const char* mirrored;   // non-null: that matrix is then replaced by a mirror
  const char* shown;      // the filter that shows the stored pictures as they are meant
  bool swapsSides;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

// The track header's matrix for a quarter turn ({0, -1, 1, 0}) and for a mirror
// ({-1, 0, 0, 1}), in 16.16 big-endian, the first five of its nine values.
const std::string kQuarterTurnMatrix("\0\0\0\0\xFF\xFF\0\0\0\0\0\0\0\x01\0\0\0\0\0\0", 20);
const std::string kMirrorMatrix("\xFF\xFF\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0", 20);

const TurnCase kTurnCases[] = {
    {"QuarterTurn", "90", nullptr, "transpose=cclock", true},
    {"HalfTurn", "180", nullptr, "hflip,vflip", false},
    {"ThreeQuarterTurn", "270", nullptr, "transpose=clock", true},
    {"Mirror", "90", "mirror", "hflip", false},
};

class TurnFidelity : public ::testing::TestWithParam<TurnCase> {};

// Hosts pass the size of the pictures as stored. MP4 keeps that size with the source's
// display matrix; Matroska and FLV, which FFmpeg writes without one, get the pictures
// turned: stored at that size turned. Either way they show as the source does.
TEST_P(TurnFidelity, PicturesShowAsTheSourceMeansThem) {
  const TurnCase& c = GetParam();
  ScratchDir dir;
  const std::string plain = dir.File("plain.mp4");
  const std::string source = dir.File("turned.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i",
                         "testsrc2=size=" + std::to_string(kWidth) + "x" +
                             std::to_string(kHeight) + ":rate=25",
                         "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", plain}));
  ASSERT_TRUE(RunFfmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0",
                         std::string("rotate=") + c.rotate, source}));
  if (c.mirrored) {
    ASSERT_TRUE(PatchFile(source, kQuarterTurnMatrix, kMirrorMatrix));
  }
  const std::string sourceMatrix = DisplayMatrix(source);
  ASSERT_NE(sourceMatrix, "");
  const int shownWidth = c.swapsSides ? kHeight : kWidth;
  const int shownHeight = c.swapsSides ? kWidth : kHeight;
  const std::string shownSize = std::to_string(shownWidth) + ":" + std::to_string(shownHeight);
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(kContainers[container]);
    const std::string output = dir.File(std::string("out.") + kContainers[container]);
    ASSERT_EQ(Transcode(source, output, container), 0);
    const auto stored = ProbeVideo(output, "stream=width,height");
    if (container == 0) {
      EXPECT_EQ(stored, (std::vector<std::string>{"320", "240"}));
      EXPECT_EQ(DisplayMatrix(output), sourceMatrix);
      EXPECT_GE(RgbPsnr(output, source, shownSize, c.shown, c.shown), 35.0);
    } else {
      EXPECT_EQ(stored, (std::vector<std::string>{std::to_string(shownWidth),
                                                  std::to_string(shownHeight)}));
      EXPECT_EQ(DisplayMatrix(output), "");
      EXPECT_GE(RgbPsnr(output, source, shownSize, "null", c.shown), 35.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TurnFidelity, ::testing::ValuesIn(kTurnCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
