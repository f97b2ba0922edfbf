// The command's pictures at its defaults, run as a subprocess and read back with FFmpeg's
// tools: the source's size exactly (whole macroblocks coded, the cropping in the stream),
// the rounding to multiples of 16 only on request, lossless pictures at quality 0, and the
// pairings the defaults make: B pictures in every container with the source's picture
// times, deinterlacing, rotation and borders at sizes that are no multiples of 16.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "CliProcess.h"
#include "common/TestSupport.h"

namespace {

using cli_test::CliResult;
using cli_test::RunCli;
using testing_support::ProgramResult;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;

const std::string kCli = VANDREL_CLI;

// ffprobe's fields of the first video stream ("width", "profile", ...).
std::map<std::string, std::string> Stream(const std::string& path) {
  const ProgramResult r = RunProgram(
      {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,sample_aspect_ratio,profile,has_b_frames", "-of", "default=nw=1", path});
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// The coded size of the first sequence parameter set, from its syntax elements:
// "WxH coded CWxCH".
std::string SpsSizes(const std::string& path) {
  const ProgramResult r =
      RunProgram({"ffmpeg", "-nostdin", "-i", path, "-map", "0:v", "-c", "copy", "-bsf:v",
                  "trace_headers", "-frames:v", "1", "-f", "null", "-"});
  std::map<std::string, int> values;
  const std::regex element(R"((\w+)\s+[01]+ = (\d+))");
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, element)) values.emplace(m[1], std::stoi(m[2]));
  }
  if (!values.count("pic_width_in_mbs_minus1")) return "no SPS: " + r.output.substr(0, 400);
  const int codedWidth = (values["pic_width_in_mbs_minus1"] + 1) * 16;
  const int codedHeight = (values["pic_height_in_map_units_minus1"] + 1) * 16;
  // 4:2:0 frames crop in pairs of samples.
  const int width = codedWidth - 2 * (values["frame_crop_left_offset"] + values["frame_crop_right_offset"]);
  const int height =
      codedHeight - 2 * (values["frame_crop_top_offset"] + values["frame_crop_bottom_offset"]);
  return std::to_string(width) + "x" + std::to_string(height) + " coded " +
         std::to_string(codedWidth) + "x" + std::to_string(codedHeight);
}

// PSNR-Y of `output` against `reference` as ffmpeg shows it (rotated upright), scaled to
// the output's size; -1 when it could not be measured.
double PsnrY(const std::string& output, const std::string& reference, const std::string& size) {
  const ProgramResult r = RunProgram(
      {"ffmpeg", "-nostdin", "-i", output, "-i", reference, "-lavfi",
       "[1:v]scale=" + size + ":flags=bicubic,setsar=1[r];[0:v]setsar=1[o];[o][r]psnr", "-f",
       "null", "-"});
  std::smatch m;
  if (!std::regex_search(r.output, m, std::regex(R"(PSNR y:([0-9.]+|inf))"))) return -1;
  return m[1] == "inf" ? 99.0 : std::stod(m[1]);
}

// The presentation times of the video packets, sorted, in seconds.
std::vector<double> PictureTimes(const std::string& path) {
  const ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
  std::vector<double> times;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  std::sort(times.begin(), times.end());
  return times;
}

::testing::AssertionResult DecodesCleanly(const std::string& path) {
  const ProgramResult r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", path,
                                      "-f", "null", "-"});
  if (r.exitCode == 0 && r.output.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ffmpeg says (" << r.exitCode << "): " << r.output;
}

class CliPictureTest : public cli_test::CliFixture {
 protected:
  // A lossless source of `size` (odd sizes too), `seconds` long at 25 per second, with
  // ffmpeg's options `extra` before the output.
  std::string Source(const std::string& name, const std::string& size,
                     const std::string& seconds = "0.4",
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                  "-t", seconds, "-c:v", "ffv1", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir_.File(name));
    EXPECT_TRUE(RunFfmpeg(args)) << name;
    return dir_.File(name);
  }

  CliResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {kCli, "-y"});
    return RunCli(args, dir_.path());
  }
};

// 1920x1080 stays 1920x1080 with square pixels: the encoder codes 1088 lines and the
// stream crops 8; anamorphic 1440x1080 becomes its display size so. A portrait phone size and a GIF's size stay too; an odd size loses a
// pixel on each odd side; --size is exact as well; --round16 gives the library's rounding,
// with the pixels made slightly wide to keep 16:9. The pictures are the source's (PSNR-Y
// against the source scaled by ffmpeg).
TEST_F(CliPictureTest, SourceSizeIsKeptExactly) {
  const struct {
    const char* source;
    std::vector<std::string> flags;
    const char* shown;  // width x height as ffprobe reads them
    const char* sar;    // "" when not checked
    const char* sps;
    std::vector<std::string> making;  // ffmpeg's options for the source
  } cases[] = {
      {"1920x1080", {}, "1920x1080", "1:1", "1920x1080 coded 1920x1088", {}},
      // Anamorphic 1440x1080 shown at 16:9: the display size, square pixels.
      {"1440x1080", {}, "1920x1080", "1:1", "1920x1080 coded 1920x1088", {"-vf", "setsar=4/3"}},
      {"360x640", {}, "360x640", "1:1", "360x640 coded 368x640", {}},
      {"480x270", {}, "480x270", "1:1", "480x270 coded 480x272", {}},
      {"641x359", {}, "640x358", "", "640x358 coded 640x368", {}},
      {"1920x1080", {"--size", "1281x721"}, "1280x720", "1:1", "1280x720 coded 1280x720", {}},
      {"1920x1080", {"--round16"}, "1920x1072", "134:135", "1920x1072 coded 1920x1072", {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.flags.empty() ? "" : " " + c.flags[0]));
    const std::string in = Source(std::string("in") + c.source + ".mkv", c.source, "0.4", c.making);
    const std::string out = dir_.File("out" + std::to_string(run++) + ".mp4");
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {in, out});
    const CliResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto stream = Stream(out);
    EXPECT_EQ(stream["width"] + "x" + stream["height"], c.shown);
    if (*c.sar) {
      EXPECT_EQ(stream["sample_aspect_ratio"], c.sar);
    }
    EXPECT_EQ(SpsSizes(out), c.sps);
    EXPECT_TRUE(DecodesCleanly(out));
    EXPECT_GT(PsnrY(out, in, stream["width"] + ":" + stream["height"]), 30.0);
  }
}

// Quality 0 asks for lossless pictures, which need the High 4:4:4 Predictive profile: the
// command chooses it and says so, and every picture decodes to the source's exactly. With a
// --profile that cannot hold it, the command refuses before it starts.
TEST_F(CliPictureTest, QualityZeroIsLossless) {
  const std::string in = Source("in.mkv", "320x240");
  const CliResult r = Run({"--quality", "0", in, dir_.File("lossless.mkv")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("H.264 High 4:4:4 Predictive by "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", lossless (quality 0)"), std::string::npos) << r.err;
  EXPECT_EQ(Stream(dir_.File("lossless.mkv"))["profile"], "High 4:4:4 Predictive");
  EXPECT_GE(PsnrY(dir_.File("lossless.mkv"), in, "320:240"), 99.0);

  const CliResult refused = Run({"--quality", "0", "--profile", "main", in, dir_.File("no.mkv")});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--quality 0 is lossless, which needs the High 4:4:4 Predictive "
                             "profile: leave out --profile"),
            std::string::npos)
      << refused.err;
}

// The defaults' B pictures in each container, from a 29.97 per second source at a size
// that is no multiple of 16: every picture at its source time (within 2 ms, MP4's and
// Matroska's and FLV's ticks included), the pictures reordered (B pictures kept), a file
// that ffmpeg decodes without a word.
TEST_F(CliPictureTest, BPicturesKeepTheirTimesInEveryContainer) {
  const std::string in = dir_.File("ntsc.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=424x240:rate=30000/1001", "-t", "2",
                         "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-pix_fmt",
                         "yuv420p", in}));
  const std::vector<double> source = PictureTimes(in);
  ASSERT_EQ(source.size(), 60u);
  for (const char* container : {"mp4", "mkv", "flv"}) {
    SCOPED_TRACE(container);
    const std::string out = dir_.File(std::string("b.") + container);
    const CliResult r = Run({in, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto stream = Stream(out);
    EXPECT_EQ(stream["width"] + "x" + stream["height"], "424x240");
    EXPECT_NE(stream["has_b_frames"], "0");
    const std::vector<double> output = PictureTimes(out);
    ASSERT_GE(output.size(), source.size());
    double largest = 0;
    for (size_t i = 0; i < source.size(); ++i) {
      largest = std::max(largest, std::fabs((output[i] - output[0]) - (source[i] - source[0])));
    }
    EXPECT_LT(largest * 1000, 2.0);
    EXPECT_TRUE(DecodesCleanly(out));
  }
}

// The picture paths at exact sizes: an interlaced 720x486 source deinterlaced at its own
// size; a clip stored turned (180 wide once upright) turned by the converter for Matroska
// and kept with its matrix in MP4; borders from --pad and --pad-to. Each output is compared
// with the source as ffmpeg shows it (upright, deinterlaced or bordered the same way).
TEST_F(CliPictureTest, DeinterlacingRotationAndBordersAtExactSizes) {
  const std::string interlaced = dir_.File("interlaced.mkv");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=720x486:rate=50", "-t", "0.8", "-vf",
                         "interlace=scan=tff", "-c:v", "ffv1", "-pix_fmt", "yuv420p", interlaced}));
  const std::string stored = dir_.File("stored.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "0.4",
                         "-c:v", "libx264", "-preset", "ultrafast", stored}));
  const std::string turned = dir_.File("portrait.mp4");
  ASSERT_TRUE(RunFfmpeg({"-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}));
  const std::string wide = Source("wide.mkv", "480x270");
  const struct {
    std::string input;
    std::vector<std::string> flags;
    const char* output;
    const char* stored;   // width x height as ffprobe reads them
    const char* upright;  // the size shown, W:H
    const char* reference;  // ffmpeg's filter for the source as it should look
    double psnr;  // at least, in dB
  } cases[] = {
      // Left combed, the pictures score 33 dB against ffmpeg's deinterlacing of them.
      {interlaced, {}, "deinterlaced.mkv", "720x486", "720:486", "yadif=mode=0:parity=tff", 38},
      {turned, {}, "turned.mkv", "180x320", "180:320", "null", 30},
      {turned, {}, "turned.mp4", "320x180", "180:320", "null", 30},
      {wide, {"--pad", "2,4,6,8"}, "padded.mp4", "494x276", "494:276", "pad=494:276:6:2:black",
       30},
      {wide, {"--pad-to", "360x360"}, "boxed.flv", "360x360", "360:360",
       "pad=480:480:0:104:black,scale=360:360", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {c.input, dir_.File(c.output)});
    const CliResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto stream = Stream(dir_.File(c.output));
    EXPECT_EQ(stream["width"] + "x" + stream["height"], c.stored);
    EXPECT_TRUE(DecodesCleanly(dir_.File(c.output)));
    // ffmpeg turns both upright (its autorotation), so they compare as a player shows them.
    const std::string reference = dir_.File(std::string("ref-") + c.output + ".mkv");
    ASSERT_TRUE(RunFfmpeg({"-i", c.input, "-vf", c.reference, "-c:v", "ffv1", reference}));
    EXPECT_GT(PsnrY(dir_.File(c.output), reference, c.upright), c.psnr);
  }
}

}  // namespace
