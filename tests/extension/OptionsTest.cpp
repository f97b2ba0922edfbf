// Options by name: documented defaults, typed values, refusals that change nothing, and
// values that a job takes when it is started, not later.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::BoxOrder;
using extension_test::Transcoder;
using extension_test::X264Settings;
using testing_support::ScratchDir;

namespace {

const char* const kBoolOptions[] = {"mp4.faststart", "mp4.fragmented", "metadata", "chapters"};

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.extension, nullptr) << extension_test::Library().error; }
  Transcoder t;
};

TEST_F(OptionsTest, DefaultsAreOffAndValuesRoundTrip) {
  IVandrelExtension& x = *t.extension;
  for (const char* name : kBoolOptions) {
    SCOPED_TRACE(name);
    bool value = true;
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_FALSE(value);
    ASSERT_EQ(x.SetOptionBool(name, true), VANDREL_EXT_OK);
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_TRUE(value);
  }
}

// The audio options: their defaults, each of their values, and the values they refuse
// (a name outside the list, a bit rate outside 16 to 512 kbit/s), which change nothing.
TEST_F(OptionsTest, AudioOptionsTakeTheirValuesOnly) {
  IVandrelExtension& x = *t.extension;
  char text[16];
  int64_t number = 0;
  ASSERT_EQ(x.GetOptionString("audio", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "none");
  ASSERT_EQ(x.GetOptionString("audio.streams", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "first");
  ASSERT_EQ(x.GetOptionInt("audio.bitrate", &number), VANDREL_EXT_OK);
  EXPECT_EQ(number, 160000);
  for (const char* mode : {"copy", "aac", "auto", "none"}) {
    EXPECT_EQ(x.SetOptionString("audio", mode), VANDREL_EXT_OK) << mode;
  }
  EXPECT_EQ(x.SetOptionString("audio.streams", "all"), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("audio.bitrate", 16000), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("audio.bitrate", 512000), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionString("audio", "mp3"), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionString("audio", "AAC"), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionString("audio.streams", "second"), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("audio.bitrate", 15999), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("audio.bitrate", 512001), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionBool("audio", true), VANDREL_EXT_BAD_VALUE);
  ASSERT_EQ(x.GetOptionString("audio", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "none");
  ASSERT_EQ(x.GetOptionString("audio.streams", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "all");
  ASSERT_EQ(x.GetOptionInt("audio.bitrate", &number), VANDREL_EXT_OK);
  EXPECT_EQ(number, 512000);
}

// The range: the whole source by default; microseconds from 0, an end of -1 or more, each
// refusal changing nothing. An empty range is no refusal here (the two ends are set one by
// one); the job refuses it.
TEST_F(OptionsTest, RangeOptionsTakeMicroseconds) {
  IVandrelExtension& x = *t.extension;
  int64_t start = -9, end = -9;
  ASSERT_EQ(x.GetOptionInt("range.start", &start), VANDREL_EXT_OK);
  ASSERT_EQ(x.GetOptionInt("range.end", &end), VANDREL_EXT_OK);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, -1);
  bool repeat = true;
  ASSERT_EQ(x.GetOptionBool("range.repeat_end", &repeat), VANDREL_EXT_OK);
  EXPECT_FALSE(repeat);
  EXPECT_EQ(x.SetOptionInt("range.start", 90000000), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("range.end", 0), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("range.start", -1), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("range.end", -2), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("range.start", INT64_MAX), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionString("range.end", "10.5"), VANDREL_EXT_BAD_VALUE);
  ASSERT_EQ(x.GetOptionInt("range.start", &start), VANDREL_EXT_OK);
  ASSERT_EQ(x.GetOptionInt("range.end", &end), VANDREL_EXT_OK);
  EXPECT_EQ(start, 90000000);
  EXPECT_EQ(end, 0);
  // That range is empty: the job fails at once (status 2), with nothing written.
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mp4")));
  EXPECT_EQ(t.Run(dir.File("in.mp4"), dir.File("out.mp4")), 2);
  EXPECT_FALSE(clip_support::FileExists(dir.File("out.mp4")));
}

TEST_F(OptionsTest, ParallelTakesOffAutoOrAWorkerCount) {
  IVandrelExtension& x = *t.extension;
  char value[16] = {};
  ASSERT_EQ(x.GetOptionString("parallel", value, sizeof value), VANDREL_EXT_OK);
  EXPECT_STREQ(value, "off");
  for (const char* good : {"auto", "1", "4", "256", "off"}) {
    EXPECT_EQ(x.SetOptionString("parallel", good), VANDREL_EXT_OK) << good;
  }
  for (const char* bad : {"", "0", "257", "04", "-2", "2.5", "on", "4 ", "1000"}) {
    EXPECT_EQ(x.SetOptionString("parallel", bad), VANDREL_EXT_BAD_VALUE) << bad;
  }
  EXPECT_EQ(x.SetOptionInt("parallel", 4), VANDREL_EXT_BAD_VALUE);
  ASSERT_EQ(x.GetOptionString("parallel", value, sizeof value), VANDREL_EXT_OK);
  EXPECT_STREQ(value, "off");
}

TEST_F(OptionsTest, RefusalsChangeNothing) {
  IVandrelExtension& x = *t.extension;
  int64_t number = 0;
  char text[16];
  bool flag = false;
  struct Case {
    const char* what;
    int32_t result;
    int32_t expected;
  } cases[] = {
      {"unknown name", x.SetOptionBool("mp4.fast_start", true), VANDREL_EXT_UNKNOWN_OPTION},
      {"unknown get", x.GetOptionBool("fragmented", &flag), VANDREL_EXT_UNKNOWN_OPTION},
      {"int for bool", x.SetOptionInt("mp4.faststart", 1), VANDREL_EXT_BAD_VALUE},
      {"text for bool", x.SetOptionString("metadata", "true"), VANDREL_EXT_BAD_VALUE},
      {"get int of bool", x.GetOptionInt("chapters", &number), VANDREL_EXT_BAD_VALUE},
      {"get text of bool", x.GetOptionString("chapters", text, sizeof text), VANDREL_EXT_BAD_VALUE},
      {"null name", x.SetOptionBool(nullptr, true), VANDREL_EXT_INVALID_ARGUMENT},
      {"empty name", x.SetOptionBool("", true), VANDREL_EXT_INVALID_ARGUMENT},
      {"null text", x.SetOptionString("metadata", nullptr), VANDREL_EXT_INVALID_ARGUMENT},
      {"null result", x.GetOptionBool("metadata", nullptr), VANDREL_EXT_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  for (const char* name : kBoolOptions) {
    bool value = true;
    ASSERT_EQ(x.GetOptionBool(name, &value), VANDREL_EXT_OK);
    EXPECT_FALSE(value) << name;
  }
}

// A value set after Start belongs to the next job: the first output keeps the index at the
// end even though mp4.faststart was set while it was being made, the second has it first.
TEST_F(OptionsTest, ValuesApplyFromTheNextStart) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mp4")));
  t.Start(dir.File("in.mp4"), dir.File("first.mp4"));
  ASSERT_EQ(t.extension->SetOptionBool("mp4.faststart", true), VANDREL_EXT_OK);
  ASSERT_EQ(t.Wait(), 0);
  ASSERT_EQ(t.Run(dir.File("in.mp4"), dir.File("second.mp4")), 0);
  EXPECT_EQ(BoxOrder(dir.File("first.mp4")), "ftyp free mdat moov");
  EXPECT_EQ(BoxOrder(dir.File("second.mp4")), "ftyp moov free mdat");
}

// Quality, preset and tune: the documented defaults, each good value kept, and every value
// outside the lists refused without changing what was there.
TEST_F(OptionsTest, EffortOptionsTakeTheirListsOnly) {
  IVandrelExtension& x = *t.extension;
  int64_t quality = -1;
  char text[32];
  ASSERT_EQ(x.GetOptionInt("quality", &quality), VANDREL_EXT_OK);
  EXPECT_EQ(quality, 23);
  ASSERT_EQ(x.GetOptionString("preset", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "veryfast");
  ASSERT_EQ(x.GetOptionString("tune", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "");

  ASSERT_EQ(x.SetOptionInt("quality", 0), VANDREL_EXT_OK);
  ASSERT_EQ(x.SetOptionInt("quality", 51), VANDREL_EXT_OK);
  for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium",
                             "slow", "slower", "veryslow"}) {
    EXPECT_EQ(x.SetOptionString("preset", preset), VANDREL_EXT_OK) << preset;
  }
  for (const char* tune : {"film", "animation", "grain", "stillimage", "fastdecode",
                           "zerolatency", ""}) {
    EXPECT_EQ(x.SetOptionString("tune", tune), VANDREL_EXT_OK) << tune;
  }
  ASSERT_EQ(x.SetOptionString("tune", "grain"), VANDREL_EXT_OK);

  const struct {
    const char* what;
    int32_t result;
  } refused[] = {
      {"quality 52", x.SetOptionInt("quality", 52)},
      {"quality -1", x.SetOptionInt("quality", -1)},
      {"quality as text", x.SetOptionString("quality", "20")},
      {"preset misspelt", x.SetOptionString("preset", "meduim")},
      {"preset placebo", x.SetOptionString("preset", "placebo")},
      {"preset in capitals", x.SetOptionString("preset", "Slow")},
      {"preset empty", x.SetOptionString("preset", "")},
      {"NVENC's name", x.SetOptionString("preset", "p4")},
      {"tune unknown", x.SetOptionString("tune", "psnr-max")},
      {"tune with a space", x.SetOptionString("tune", "film ")},
      {"tune as a number", x.SetOptionInt("tune", 1)},
  };
  for (const auto& c : refused) EXPECT_EQ(c.result, VANDREL_EXT_BAD_VALUE) << c.what;
  ASSERT_EQ(x.GetOptionInt("quality", &quality), VANDREL_EXT_OK);
  EXPECT_EQ(quality, 51);
  ASSERT_EQ(x.GetOptionString("preset", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "veryslow");
  ASSERT_EQ(x.GetOptionString("tune", text, sizeof text), VANDREL_EXT_OK);
  EXPECT_STREQ(text, "grain");
}

// The options reach x264 through the job and the encoder library: its own record of the
// preset (subpixel refinement, references), the tune (deblocking, psy strengths) and CRF.
TEST_F(OptionsTest, QualityPresetAndTuneReachTheEncoder) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mp4")));
  ASSERT_EQ(t.Run(dir.File("in.mp4"), dir.File("default.mp4")), 0);
  const std::string byDefault = X264Settings(dir.File("default.mp4"));
  for (const char* part : {" crf=23.0 ", " subme=2 ", " ref=1 ", " deblock=1:0:0 "})
    EXPECT_NE(byDefault.find(part), std::string::npos) << part << " in " << byDefault;

  IVandrelExtension& x = *t.extension;
  ASSERT_EQ(x.SetOptionInt("quality", 30), VANDREL_EXT_OK);
  ASSERT_EQ(x.SetOptionString("preset", "slow"), VANDREL_EXT_OK);
  ASSERT_EQ(x.SetOptionString("tune", "film"), VANDREL_EXT_OK);
  ASSERT_EQ(t.Run(dir.File("in.mp4"), dir.File("chosen.mp4"), 1), 0);
  const std::string chosen = X264Settings(dir.File("chosen.mp4"));
  for (const char* part : {" crf=30.0 ", " subme=8 ", " ref=5 ", " deblock=1:-1:-1 ",
                           " psy_rd=1.00:0.15 "})
    EXPECT_NE(chosen.find(part), std::string::npos) << part << " in " << chosen;
}

// A quality better than the default is reached: the smallest quantisers the library gives
// the encoder move down with it, so quality 5 makes a larger file than quality 12 does
// (with the floor left at its place for quality 23, both came out the same).
TEST_F(OptionsTest, BetterQualityIsNotStoppedByTheQuantiserFloor) {
  ScratchDir dir;
  ASSERT_TRUE(
      clip_support::MakeClip(dir.File("in.mp4"), "320x240", "1", "libx264", {"-crf", "0"}));
  uintmax_t bytes[2] = {};
  const int64_t qualities[2] = {12, 5};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(t.extension->SetOptionInt("quality", qualities[i]), VANDREL_EXT_OK);
    const std::string out = dir.File("q" + std::to_string(qualities[i]) + ".mp4");
    ASSERT_EQ(t.Run(dir.File("in.mp4"), out), 0);
    bytes[i] = std::filesystem::file_size(out);
  }
  EXPECT_GT(bytes[1], bytes[0] * 5 / 4) << bytes[0] << " bytes at 12, " << bytes[1] << " at 5";
}

// picture.exact_size and qpmin: defaults that keep the library's behaviour, their ranges,
// and refusals that change nothing.
TEST_F(OptionsTest, ExactSizeAndQuantiserFloorTakeTheirValuesOnly) {
  IVandrelExtension& x = *t.extension;
  bool exact = true;
  int64_t floor = 0;
  ASSERT_EQ(x.GetOptionBool("picture.exact_size", &exact), VANDREL_EXT_OK);
  EXPECT_FALSE(exact);
  ASSERT_EQ(x.GetOptionInt("qpmin", &floor), VANDREL_EXT_OK);
  EXPECT_EQ(floor, -1);
  for (const int64_t value : {0, 1, 51, -1, 18}) {
    EXPECT_EQ(x.SetOptionInt("qpmin", value), VANDREL_EXT_OK) << value;
  }
  EXPECT_EQ(x.SetOptionInt("qpmin", -2), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("qpmin", 52), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionBool("qpmin", false), VANDREL_EXT_BAD_VALUE);
  EXPECT_EQ(x.SetOptionInt("picture.exact_size", 1), VANDREL_EXT_BAD_VALUE);
  ASSERT_EQ(x.GetOptionInt("qpmin", &floor), VANDREL_EXT_OK);
  EXPECT_EQ(floor, 18);
}

// Without the option a host's size is rounded to multiples of 16 as it always was (1080
// becomes 1072, 200 becomes 192); with it the size is kept, an odd side made even, and the
// encoder writes whole macroblocks with the cropping in the stream. The pictures are the
// source's whatever the size: compared with ffmpeg's own scaling of it.
TEST_F(OptionsTest, ExactSizeKeepsTheHostsSize) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mp4"), "320x240", "0.4"));
  const struct {
    bool exact;
    int32_t width, height;
    const char* shown;  // width,height as ffprobe reads them
  } cases[] = {
      {false, 1920, 1080, "1920\n1072"},
      {true, 1920, 1080, "1920\n1080"},
      {false, 360, 200, "352\n192"},
      {true, 361, 201, "360\n200"},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) +
                             (c.exact ? "-exact" : "-rounded");
    SCOPED_TRACE(name);
    ASSERT_EQ(t.extension->SetOptionBool("picture.exact_size", c.exact), VANDREL_EXT_OK);
    const std::string out = dir.File(name + ".mp4");
    ASSERT_EQ(t.Run(dir.File("in.mp4"), out, 0, c.width, c.height), 0);
    const auto probed = clip_support::ProbeVideo(out, "stream=width,height");
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_EQ(probed[0] + "\n" + probed[1], c.shown);
    EXPECT_TRUE(clip_support::DecodesCleanly(out));
    const auto scaled = testing_support::RunProgram(
        {"ffmpeg", "-nostdin", "-i", out, "-i", dir.File("in.mp4"), "-lavfi",
         "[1:v]scale=" + probed[0] + ":" + probed[1] + ":flags=bicubic[r];[0:v][r]psnr",
         "-f", "null", "-"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(scaled.output, m, std::regex(R"(PSNR y:([0-9.]+))")))
        << scaled.output;
    EXPECT_GT(std::stod(m[1]), 30.0);
  }
}

// Quality 0 is lossless: the encoder library takes the one profile that allows it, and the
// pictures decode to exactly the source's. qpmin reaches x264 as its floor.
TEST_F(OptionsTest, QualityZeroIsLosslessAndQpminIsTheFloor) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mkv"), "320x240", "0.4", "ffv1"));
  ASSERT_EQ(t.extension->SetOptionInt("quality", 0), VANDREL_EXT_OK);
  ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File("lossless.mkv"), 1), 0);
  EXPECT_EQ(clip_support::ProbeVideo(dir.File("lossless.mkv"), "stream=profile"),
            std::vector<std::string>{"High 4:4:4 Predictive"});
  // Each decoded picture's hash; the output repeats its last picture once more at the end.
  const auto hashes = [](const std::string& file) {
    const auto r = testing_support::RunProgram(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:v", "-f", "framemd5", "-"});
    std::vector<std::string> lines;
    std::istringstream text(r.output);
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line[0] != '#') lines.push_back(line.substr(line.rfind(',') + 1));
    }
    return lines;
  };
  const auto source = hashes(dir.File("in.mkv"));
  auto output = hashes(dir.File("lossless.mkv"));
  ASSERT_EQ(source.size(), 10u);
  ASSERT_EQ(output.size(), 11u);
  output.pop_back();
  EXPECT_EQ(output, source);

  ASSERT_EQ(t.extension->SetOptionInt("quality", 23), VANDREL_EXT_OK);
  const struct {
    int64_t qpmin;
    const char* part;
  } floors[] = {{-1, " qpmin=21 "}, {0, " qpmin=0 "}, {30, " qpmin=30 "}};
  for (const auto& f : floors) {
    ASSERT_EQ(t.extension->SetOptionInt("qpmin", f.qpmin), VANDREL_EXT_OK);
    const std::string out = dir.File("floor" + std::to_string(f.qpmin) + ".mp4");
    ASSERT_EQ(t.Run(dir.File("in.mkv"), out), 0);
    const std::string settings = X264Settings(out);
    EXPECT_NE(settings.find(f.part), std::string::npos) << f.part << " in " << settings;
  }
}

}  // namespace
