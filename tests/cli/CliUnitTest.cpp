// The command's pure parts: parsing, geometry, texts, what is said of each stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "BindingFailure.h"
#include "Geometry.h"
#include "Options.h"
#include "PathChecks.h"
#include "ProgressDisplay.h"
#include "RunReport.h"
#include "SignalWatcher.h"
#include "StreamFates.h"
#include "TimeRange.h"
#include "TranscodeCommand.h"

namespace vandrel_cli {
namespace {

// The list holds no program name: its first element is already an option or a file.
ParseResult Parse(std::vector<std::string> args) { return ParseOptions(args); }

// Follows each value through two steps: the text into Options, then Options with a Geometry into
// the TranscoderParams handed to the library. A field lost in either step fails its own line.
TEST(CliOptions, EveryFieldHasAnOption) {
  const ParseResult r = Parse({"--format", "flv", "--profile=high", "--size", "1280x720",
                               "--bitrate", "2.5M", "--maxrate", "4000k", "--bframes", "2",
                               "--idr-period", "50", "--dynamic-gop", "--no-deinterlace",
                               "--deblock", "off", "--pad", "2,4,6,8", "--aspect", "16:9",
                               "--stream", "3", "in.avi", "out.mp4"});
  // Must stop the test here on an error, because size, pads and aspect are dereferenced below and
  // would be empty after a failed parse.
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  // Containers are numbered 0 for MP4, 1 for Matroska and 2 for FLV. The named format wins here
  // over the .mp4 ending of the output.
  EXPECT_EQ(o.container, 2);
  // Given as --profile=high, which shows that a value may also be joined to its option by '='.
  EXPECT_EQ(o.profile, 2);
  EXPECT_EQ(o.size->width, 1280);
  EXPECT_EQ(o.size->height, 720);
  // The suffixes are decimal: 2.5M is 2.5 * 1000000 and 4000k is 4000 * 1000.
  EXPECT_EQ(o.bitrate, 2500000);
  EXPECT_EQ(o.maxrate, 4000000);
  EXPECT_EQ(o.bFrames, 2);
  EXPECT_EQ(o.idrPeriod, 50);
  EXPECT_FALSE(o.fixedGop);
  EXPECT_TRUE(o.noDeinterlace);
  EXPECT_EQ(o.deblock, 0);
  // The order of --pad is top, bottom, left, right, so 2,4,6,8 puts 2 on top and 8 on the right.
  // The 4 and the 6 are checked as padBottom and padLeft at the end.
  EXPECT_EQ(o.pads->top, 2);
  EXPECT_EQ(o.pads->right, 8);
  EXPECT_EQ(o.aspect->num, 16);
  EXPECT_EQ(o.stream, 3);
  EXPECT_EQ(o.input, "in.avi");
  EXPECT_EQ(o.output, "out.mp4");

  TranscoderParams defaults{};
  // Differs from the 4000000 asked for, so the check of peakBitrate shows that --maxrate replaced
  // the default.
  defaults.peakBitrate = 6000000;
  // The fields are the output size, the pads, the aspect factor and the display aspect. The factor
  // is 3:4 while --aspect says 16:9, so that a mix-up of the two would show.
  Geometry g{{1280, 720}, {2, 4, 6, 8}, {3, 4}, {16, 9}};
  const TranscoderParams p = BuildParams(defaults, o, nullptr, g);
  EXPECT_EQ(p.container, 2);
  EXPECT_EQ(p.profile, 2);
  EXPECT_EQ(p.streamIndex, 3);
  EXPECT_EQ(p.width, 1280);
  // The library gets the factor computed in the geometry, not the 16:9 the user typed.
  EXPECT_EQ(p.aspectX, 3);
  EXPECT_EQ(p.aspectY, 4);
  EXPECT_EQ(p.bFrames, 2);
  EXPECT_EQ(p.deinterlace, 0);
  EXPECT_EQ(p.deblockMode, 0);
  // The opposite sense of Options: fixedGop false becomes dynamicGop 1, just as noDeinterlace true
  // becomes deinterlace 0.
  EXPECT_EQ(p.dynamicGop, 1);
  EXPECT_EQ(p.idrPeriod, 50);
  EXPECT_EQ(p.avgBitrate, 2500000);
  EXPECT_EQ(p.peakBitrate, 4000000);
  EXPECT_EQ(p.padBottom, 4);
  EXPECT_EQ(p.padLeft, 6);
}

TEST(CliOptions, OverwriteChoiceAndJsonPastAMistake) {
  EXPECT_TRUE(Parse({"-y", "a.mkv", "b.mp4"}).options.overwrite);
  EXPECT_TRUE(Parse({"--no-overwrite", "a.mkv", "b.mp4"}).options.noOverwrite);
  // A script that asked for the object gets it also when the parse stopped early, but a
  // file named --json after "--" is no such request.
  const ParseResult bad = Parse({"--bogus", "--json", "a.mkv", "b.mp4"});
  EXPECT_NE(bad.error, "");
  EXPECT_TRUE(bad.options.json);
  EXPECT_FALSE(Parse({"--bogus", "a.mkv", "--", "--json"}).options.json);
}

// An average of 8000000 is more than the peak that auto arrives at here, so the peak is lifted to
// the average. Without that the encoder would be asked for an average above its own maximum.
TEST(CliOptions, BitrateAboveTheSizedPeakRaisesThePeak) {
  const ParseResult r = Parse({"--bitrate", "8M", "--maxrate", "auto", "a.mkv", "b.mp4"});
  ASSERT_EQ(r.error, "");
  TranscoderParams defaults{};
  defaults.peakBitrate = 6000000;
  const TranscoderParams p = BuildParams(defaults, r.options, nullptr, Geometry{});
  EXPECT_EQ(p.avgBitrate, 8000000);
  EXPECT_EQ(p.peakBitrate, 8000000);
}

// Without --maxrate there is no cap, also under an average rate; --maxrate auto keeps the
// library's 6 Mbit/s at 1080p per pixel; --maxrate 0 takes the cap away.
TEST(CliOptions, NoPeakByDefaultAndAutoFollowsThePictureSize) {
  // The automatic peak is 6000000 times the output's pixels over those of 1920x1080, in steps of
  // 1000. 3840x2160 has four times the pixels and gives 24000000. 1280x720 gives 2666666.7, which
  // becomes 2667000, and 16x16 gives 740.7, which becomes 1000. With an average of 5M at 1280x720,
  // 2667000 is too low and the peak is 5000000. An explicit 3M is not scaled, even at 3840x2160.
  const struct {
    std::vector<std::string> args;
    Size size;
    int32_t peak;
  } cases[] = {
      {{"a.mkv", "b.mp4"}, {1920, 1080}, 0},
      {{"--bitrate", "5M", "a.mkv", "b.mp4"}, {1280, 720}, 0},
      {{"--maxrate", "auto", "a.mkv", "b.mp4"}, {1920, 1080}, 6000000},
      {{"--maxrate", "auto", "a.mkv", "b.mp4"}, {3840, 2160}, 24000000},
      {{"--maxrate", "auto", "a.mkv", "b.mp4"}, {1280, 720}, 2667000},
      {{"--maxrate", "auto", "a.mkv", "b.mp4"}, {16, 16}, 1000},
      {{"--bitrate", "5M", "--maxrate", "auto", "a.mkv", "b.mp4"}, {1280, 720}, 5000000},
      {{"--maxrate", "0", "a.mkv", "b.mp4"}, {3840, 2160}, 0},
      {{"--bitrate", "5M", "--maxrate", "0", "a.mkv", "b.mp4"}, {1280, 720}, 0},
      {{"--maxrate", "3M", "a.mkv", "b.mp4"}, {3840, 2160}, 3000000},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.error, "");
    TranscoderParams defaults{};
    // Set in each case, so an expected 0 also proves that the library's default is cleared and not
    // just passed on.
    defaults.peakBitrate = 6000000;
    Geometry g{};
    // The size comes from the geometry's output, and no source is given, so the peak depends on
    // the picture written and not on the one read.
    g.output = c.size;
    EXPECT_EQ(BuildParams(defaults, r.options, nullptr, g).peakBitrate, c.peak)
        << c.size.width << "x" << c.size.height;
  }
}

TEST(CliOptions, ContainerFollowsTheExtensionUnlessNamed) {
  // The case of the extension does not matter.
  EXPECT_EQ(ContainerForPath("a/b.MP4"), 0);
  EXPECT_EQ(ContainerForPath("b.mkv"), 1);
  EXPECT_EQ(ContainerForPath("b.flv"), 2);
  // Only the last part of the path counts: a dot in a folder's name gives no container, and
  // neither does an extension that is not listed.
  EXPECT_EQ(ContainerForPath("dir.mp4/file"), std::nullopt);
  EXPECT_EQ(ContainerForPath("b.avi"), std::nullopt);
  // --format outranks the .flv ending. Both "matroska" and "mkv" name container 1, and with
  // --format the output needs no extension at all.
  EXPECT_EQ(Parse({"--format", "matroska", "a", "b.flv"}).options.container, 1);
  EXPECT_EQ(Parse({"--format", "mkv", "a", "b"}).options.container, 1);
}

TEST(CliOptions, ParallelTakesAutoOffOrANumber) {
  // No option is kept apart from "auto": the field stays empty, so later code can tell a default
  // from a choice. Given values are kept as text, the number too.
  EXPECT_EQ(Parse({"a", "b.mp4"}).options.parallel, std::nullopt);
  for (const char* value : {"auto", "off", "4"}) {
    EXPECT_EQ(Parse({"--parallel", value, "a", "b.mp4"}).options.parallel, value);
  }
}

TEST(CliOptions, MalformedCommandLinesSayWhatIsWrong) {
  // Each row needs just one mistake, with the rest of its line valid, or another message might
  // come first. The number rows sit outside a limit: 17 B pictures, a quantiser of 52 where H.264
  // ends at 51, 0 jobs, audio at 8k and at 600k. Others pair options that are valid alone but not
  // together, such as --pad-to with --size, or --jobs with a single input.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--frobnicate", "a", "b.mp4"}, "unknown option --frobnicate"},
      {{"a"}, "an INPUT and an OUTPUT file are needed"},
      {{"a", "b.mp4", "c"}, "unexpected argument c"},
      {{"a", "b.avi"}, "cannot tell the container"},
      {{"--format", "avi", "a", "b"}, "invalid value 'avi' for --format"},
      {{"--profile", "extended", "a", "b.mp4"}, "invalid value 'extended' for --profile"},
      {{"--size", "640", "a", "b.mp4"}, "invalid value '640' for --size"},
      {{"--size", "8x8", "a", "b.mp4"}, "invalid value '8x8' for --size"},
      {{"--size", "640x480x2", "a", "b.mp4"}, "invalid value"},
      {{"--bitrate", "fast", "a", "b.mp4"}, "invalid value 'fast' for --bitrate"},
      {{"--bitrate", "3G", "a", "b.mp4"}, "invalid value '3G'"},
      {{"--bitrate", "-1M", "a", "b.mp4"}, "invalid value '-1M'"},
      {{"--maxrate", "-2M", "a", "b.mp4"}, "invalid value '-2M' for --maxrate"},
      {{"--quality", "high", "a", "b.mp4"}, "invalid value 'high' for --quality"},
      {{"--quality", "2.5", "a", "b.mp4"}, "invalid value '2.5' for --quality"},
      {{"--bitrate", "5M", "--maxrate", "4M", "a", "b.mp4"}, "must not exceed --maxrate"},
      {{"--bframes", "17", "a", "b.mp4"}, "invalid value '17' for --bframes"},
      {{"--qpmin", "52", "a", "b.mp4"}, "invalid value '52' for --qpmin"},
      {{"--parallel", "on", "a", "b.mp4"}, "invalid value 'on' for --parallel"},
      {{"--parallel", "-3", "a", "b.mp4"}, "invalid value '-3' for --parallel"},
      {{"--maxrate", "automatic", "a", "b.mp4"}, "invalid value 'automatic' for --maxrate"},
      {{"--quality", "0", "--profile", "high", "a", "b.mp4"},
       "--quality 0 is lossless, which needs the High 4:4:4 Predictive profile"},
      {{"--pad", "1,2,3", "a", "b.mp4"}, "invalid value '1,2,3' for --pad"},
      {{"--aspect", "16:0", "a", "b.mp4"}, "invalid value '16:0' for --aspect"},
      {{"--stream", "-1", "a", "b.mp4"}, "invalid value '-1' for --stream"},
      {{"--pad-to", "640x480", "--size", "320x240", "a", "b.mp4"}, "either --pad-to or --size"},
      {{"--pad-to", "640x480", "--pad", "0,0,0,0", "a", "b.mp4"}, "either --pad-to or --pad"},
      {{"a", "b.mp4", "--size"}, "--size needs a value"},
      {{"-q", "-v", "a", "b.mp4"}, "contradict"},
      {{"a", "-"}, "standard output ('-') needs --format"},
      {{"-o", "out"}, "at least one INPUT"},
      {{"a", "-", "-o", "out"}, "standard input ('-') cannot be one of several"},
      {{"--jobs", "2", "a", "b.mp4"}, "--jobs goes with several inputs"},
      {{"--jobs", "0", "a", "-o", "out"}, "invalid value '0' for --jobs"},
      {{"--audio", "mp3", "a", "b.mp4"}, "invalid value 'mp3' for --audio"},
      {{"--audio-streams", "2", "a", "b.mp4"}, "invalid value '2' for --audio-streams"},
      {{"--audio-bitrate", "8k", "a", "b.mp4"}, "invalid value '8k' for --audio-bitrate"},
      {{"--audio-bitrate", "600k", "a", "b.mp4"}, "invalid value '600k' for --audio-bitrate"},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    // Looks for the text anywhere in the message, so wording around it may change without breaking
    // a row. An empty error fails as well, since none of the texts is empty.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << "got: " << r.error;
  }
}

// The forms of a time, and what a range of them resolves to against a source of 10 s at 25
// pictures a second (pictures are cut halfway before them).
TEST(CliRange, TimesAndRangesResolveToMicroseconds) {
  // In 1:02:03.25 the parts add up to 3600 + 120 + 3.25 = 3723.25 s. After a colon a part must
  // stay below 60, which refuses 1:60, and only the last part may have a fraction, which refuses
  // 1.5:00. Pictures are whole numbers followed by f. Signs, exponents and units such as 12s are
  // refused.
  const struct {
    const char* text;
    bool valid;
    bool inPictures = false;
    double seconds = 0;
    int64_t pictures = 0;
  } forms[] = {
      {"12.5", true, false, 12.5, 0},     {"0", true, false, 0, 0},
      {"1:02:03.25", true, false, 3723.25, 0}, {"02:03", true, false, 123, 0},
      {"250f", true, true, 0, 250},       {"0f", true, true, 0, 0},
      {"-1", false},  {"+1", false},  {"1:60", false},  {"1.5:00", false},  {"1:2:3:4", false},
      {"f", false},   {"2.5f", false}, {"-3f", false},  {"", false},        {"12s", false},
      {"1e3", false}, {":30", false},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.text);
    const std::optional<TimeSpec> t = ParseTimeSpec(f.text);
    // Ends the test on a mismatch, so that t is not dereferenced below when it is empty.
    ASSERT_EQ(t.has_value(), f.valid);
    if (!t) continue;
    EXPECT_EQ(t->inPictures, f.inPictures);
    // Both numbers are checked for each form: the one that does not apply has to stay 0.
    EXPECT_DOUBLE_EQ(t->seconds, f.seconds);
    EXPECT_EQ(t->pictures, f.pictures);
  }
  // Text that does not parse would give an empty value, which a request treats as a bound not
  // given, so the rows below must use valid times.
  const auto at = [](const char* text) { return ParseTimeSpec(text); };
  const struct {
    // Holds start, end and duration in that order, each of them optional. A start of 2 with a
    // duration of 1.25 ends at 3250000, and an end of -1 means up to the end of the source. At 25
    // pictures a second one picture lasts 40000 us and its cut lies 20000 us earlier: 50f is 50 *
    // 40000 - 20000 = 1980000. For 0f that would be -20000, so it is held at 0. From 2.01 s the
    // first picture is number 51, and ten more end at 61 * 40000 - 20000 = 2420000.
    RangeRequest request;
    int64_t startUs;
    int64_t endUs;
    const char* error;  // "" when it resolves
  } ranges[] = {
      {{at("2"), std::nullopt, std::nullopt}, 2000000, -1, ""},
      {{at("2"), at("3.5"), std::nullopt}, 2000000, 3500000, ""},
      {{at("2"), std::nullopt, at("1.25")}, 2000000, 3250000, ""},
      {{std::nullopt, at("4"), std::nullopt}, 0, 4000000, ""},
      {{at("50f"), at("75f"), std::nullopt}, 1980000, 2980000, ""},
      {{at("0f"), std::nullopt, at("25f")}, 0, 980000, ""},
      // From a time between pictures, 10 pictures from the first one at or after it.
      {{at("2.01"), std::nullopt, at("10f")}, 2010000, 2420000, ""},
      {{at("3"), at("3"), std::nullopt}, 0, 0, "the range is empty"},
      {{at("3"), at("2"), std::nullopt}, 0, 0, "the range is empty"},
      {{at("1"), std::nullopt, at("0")}, 0, 0, "the range is empty"},
      {{at("10"), std::nullopt, std::nullopt}, 0, 0, "past the end of the source (10.000 s)"},
  };
  for (const auto& r : ranges) {
    const auto resolved = ResolveRange(r.request, 25.0, 10.0);
    // Rows that expect an error carry 0 for both times, which are not compared.
    if (*r.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(resolved));
      EXPECT_NE(std::get<std::string>(resolved).find(r.error), std::string::npos)
          << std::get<std::string>(resolved);
      continue;
    }
    // The text after << is evaluated only when the assertion fails, that is when the variant does
    // hold a string. Evaluated otherwise, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<ResolvedRange>(resolved)) << std::get<std::string>(resolved);
    EXPECT_EQ(std::get<ResolvedRange>(resolved).startUs, r.startUs);
    EXPECT_EQ(std::get<ResolvedRange>(resolved).endUs, r.endUs);
  }
  // Pictures need a rate; a source of unknown length takes any start.
  EXPECT_TRUE(std::holds_alternative<std::string>(ResolveRange({at("5f"), std::nullopt, std::nullopt}, 0.0, 10.0)));
  // A length of 0.0 stands for unknown, so there is no end for 99 s to be past. The table above
  // shows that with a known length of 10 s even a start of exactly 10 is refused.
  EXPECT_TRUE(std::holds_alternative<ResolvedRange>(ResolveRange({at("99"), std::nullopt, std::nullopt}, 25.0, 0.0)));
}

TEST(CliOptions, SeveralInputsGoIntoAFolder) {
  // Options may stand between the files. With --output-dir each file is an input, so c.mp4, which
  // would otherwise be the output as the last one, joins the list in its place.
  const ParseResult r = Parse({"--jobs", "3", "a.ts", "b.mkv", "--output-dir", "out", "c.mp4"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.inputs, (std::vector<std::string>{"a.ts", "b.mkv", "c.mp4"}));
  EXPECT_EQ(r.options.outputDir, "out");
  EXPECT_EQ(r.options.jobs, 3);
  // A single "-" is a file and not an option: first standard input, then standard output. The
  // format must be named because "-" has no extension to go by.
  const ParseResult dash = Parse({"--format", "mkv", "-", "-"});
  ASSERT_EQ(dash.error, "");
  EXPECT_EQ(dash.options.input, "-");
  EXPECT_EQ(dash.options.output, "-");
}

TEST(CliOptions, DoubleDashEndsOptionsAndVerbosityCounts) {
  // Three -v still give a verbosity of 2, the highest level, and -vv counts as two. After "--" a
  // name may begin with a dash, which makes -in.mkv an input and not an unknown option.
  const ParseResult r = Parse({"-v", "-v", "-v", "--", "-in.mkv", "-out.mp4"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.verbosity, 2);
  EXPECT_EQ(r.options.input, "-in.mkv");
  EXPECT_EQ(Parse({"-vv", "a", "b.mp4"}).options.verbosity, 2);
  // Neither action needs an input or an output to be named.
  EXPECT_EQ(Parse({"--help"}).options.action, Action::Help);
  EXPECT_EQ(Parse({"--gpu-info"}).options.action, Action::GpuInfo);
}

TEST(CliGeometry, RoundsSizesLikeTheLibrary) {
  // Rounds to the nearest multiple of 16, with an exact half going down: 248 is 15.5 blocks and
  // becomes 240, 1080 is 67.5 and becomes 1072, and 8 becomes 0. Just above the half it goes up,
  // so 250 becomes 256 and 9 becomes 16.
  const std::pair<int, int> cases[] = {{320, 320}, {240, 240}, {248, 240}, {250, 256},
                                       {1080, 1072}, {1920, 1920}, {8, 0}, {9, 16}};
  for (const auto& [in, out] : cases) EXPECT_EQ(RoundToMacroblock(in), out) << in;
}

// Square pixels unless told otherwise. The frame rate is not set here, so a test that depends on
// it must fill it in itself.
SourceInfo Source(int w, int h, Ratio sar = {1, 1}) {
  SourceInfo s;
  s.width = w;
  s.height = h;
  s.sampleAspect = sar;
  s.streamIndex = 0;
  return s;
}

// Pixel aspect the library writes: the source's times the factor.
double OutputSar(const Geometry& g, Ratio sar) {
  // The casts make this a floating-point division; in whole numbers most ratios would be cut to 0
  // or 1. A factor of 15:16 on 16:15 pixels gives 240 / 240 = 1.
  return double(g.aspectFactor.num) * sar.num / (double(g.aspectFactor.den) * sar.den);
}

TEST(CliGeometry, DefaultSizeIsTheDisplaySizeWithSquarePixels) {
  Options o;
  const Ratio anamorphic{16, 15};
  const SourceInfo palSource = Source(720, 576, anamorphic);
  // 720 * 16 / 15 = 768: the width is stretched to make the pixels square, and the height keeps
  // its 576 rows.
  const Geometry pal = ComputeGeometry(o, &palSource);
  EXPECT_EQ(pal.output.width, 768);
  EXPECT_EQ(pal.output.height, 576);
  EXPECT_NEAR(OutputSar(pal, anamorphic), 1.0, 1e-9);
  // 1080 stays 1080 with square pixels; with --round16 it rounds to 1072, the pixels
  // becoming slightly wide so that 16:9 still shows.
  const SourceInfo hdSource = Source(1920, 1080);
  const Geometry hd = ComputeGeometry(o, &hdSource);
  EXPECT_EQ(hd.output.width, 1920);
  EXPECT_EQ(hd.output.height, 1080);
  // Compares the two terms with each other and not with 1, so a factor that is not reduced, such
  // as 1080:1080, passes too.
  EXPECT_EQ(hd.aspectFactor.num, hd.aspectFactor.den);
  o.round16 = true;
  const Geometry rounded = ComputeGeometry(o, &hdSource);
  EXPECT_EQ(rounded.output.height, 1072);
  // Checks the shape on screen, which is width times pixel aspect over height. For 1072 rows to
  // show 16:9, the pixel aspect has to be 1072 * 16 / (1920 * 9), about 0.9926.
  EXPECT_NEAR(1920 * OutputSar(rounded, {1, 1}) / 1072, 16.0 / 9.0, 1e-6);
}

// Exact sizes are even: an odd side goes down by one, whether it is the source's or the
// user's, and the display shape stays the intended one.
TEST(CliGeometry, ExactSizesAreMadeEven) {
  // The 4:3 pixels of the 1440 source make it 1920 wide, which is even already. The last row takes
  // its odd sides from the user's size instead of the source.
  const struct {
    SourceInfo source;
    std::optional<Size> size;
    Size output;
  } cases[] = {
      {Source(641, 359), std::nullopt, {640, 358}},
      {Source(360, 640), std::nullopt, {360, 640}},
      {Source(480, 270), std::nullopt, {480, 270}},
      {Source(1440, 1080, {4, 3}), std::nullopt, {1920, 1080}},
      {Source(1920, 1080), Size{1281, 721}, {1280, 720}},
  };
  for (const auto& c : cases) {
    Options o;
    o.size = c.size;
    const Geometry g = ComputeGeometry(o, &c.source);
    EXPECT_EQ(g.output.width, c.output.width) << c.source.width << "x" << c.source.height;
    EXPECT_EQ(g.output.height, c.output.height) << c.source.width << "x" << c.source.height;
    const double shown = g.output.width * OutputSar(g, c.source.sampleAspect) / g.output.height;
    // Compares by ratio, so that one tolerance suits wide and tall pictures alike. 641x359 written
    // as 640x358 with square pixels would be off by about 0.0012, more than the 0.0001 allowed, so
    // the pixel aspect has to make up for the lost row and column.
    EXPECT_NEAR(shown / (double(g.displayAspect.num) / g.displayAspect.den), 1.0, 1e-4);
  }
}

// The command's coding defaults are x264's: High, 3 adaptive B pictures, scene cuts, and a
// key picture at least every 10 s of source time; --fixed-gop turns the scene cuts off.
TEST(CliOptions, CodingDefaultsAreTheEncodersOwn) {
  TranscoderParams defaults{};
  // The library's default is Main here, so a result of 2 (High) shows that the command puts its
  // own default in place. Main is expected only where --profile asks for it.
  defaults.profile = 1;
  SourceInfo source = Source(320, 240);
  // The key picture interval is ten seconds of pictures, cut to a whole number: 25 gives 250, and
  // 30000/1001 gives 299.7 and so 299. An unknown rate, 0.0, falls back to 250. A rate of 0.05
  // gives 0.5, which is raised to 1, because 0 is a value with its own meaning that a user can ask
  // for, as the last row does. --fixed-gop changes the scene cuts and leaves the interval alone.
  const struct {
    std::vector<std::string> args;
    double rate;
    int32_t profile, bFrames, dynamicGop, idrPeriod;
  } cases[] = {
      {{"a.mkv", "b.mp4"}, 25.0, 2, 3, 1, 250},
      {{"a.mkv", "b.mp4"}, 30000.0 / 1001.0, 2, 3, 1, 299},
      {{"a.mkv", "b.mp4"}, 60.0, 2, 3, 1, 600},
      {{"a.mkv", "b.mp4"}, 0.0, 2, 3, 1, 250},
      {{"a.mkv", "b.mp4"}, 0.05, 2, 3, 1, 1},
      {{"--fixed-gop", "--profile", "main", "--bframes", "0", "a.mkv", "b.mp4"}, 25.0, 1, 0, 0,
       250},
      {{"--idr-period", "0", "--dynamic-gop", "a.mkv", "b.mp4"}, 25.0, 2, 3, 1, 0},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.error, "");
    // One source serves all the cases, with only its rate changed, so a difference in the interval
    // can come from nothing else.
    source.frameRate = c.rate;
    const TranscoderParams p = BuildParams(defaults, r.options, &source, Geometry{});
    EXPECT_EQ(p.profile, c.profile) << c.rate;
    EXPECT_EQ(p.bFrames, c.bFrames) << c.rate;
    EXPECT_EQ(p.dynamicGop, c.dynamicGop) << c.rate;
    EXPECT_EQ(p.idrPeriod, c.idrPeriod) << c.rate;
  }
}

TEST(CliGeometry, ExplicitSizeAndAspectKeepTheIntendedDisplayShape) {
  Options o;
  o.size = Size{320, 320};
  const SourceInfo src = Source(320, 240);
  // Width and height are equal, so the shape shown is the pixel aspect itself. It has to be the
  // 4:3 of the 320x240 source, although the user's size alone would suggest a square.
  EXPECT_NEAR(320 * OutputSar(ComputeGeometry(o, &src), {1, 1}) / 320, 4.0 / 3.0, 1e-9);
  // An explicit aspect replaces the shape taken from the source, while the size stays as set
  // above.
  o.aspect = Ratio{16, 9};
  EXPECT_NEAR(320 * OutputSar(ComputeGeometry(o, &src), {1, 1}) / 320, 16.0 / 9.0, 1e-9);
}

TEST(CliGeometry, PadToLetterboxesAndPillarboxes) {
  Options o;
  o.padTo = Size{640, 480};
  // 16:9 into 4:3: borders above and below, in source rows.
  const SourceInfo wide = Source(1280, 720);
  // The borders are counted in source pixels, before scaling: the padded 1280x960 is what gets
  // scaled down to 640x480.
  const Geometry letterbox = ComputeGeometry(o, &wide);
  EXPECT_EQ(letterbox.output.width, 640);
  EXPECT_EQ(letterbox.pads.left + letterbox.pads.right, 0);
  EXPECT_EQ(letterbox.pads.top, 120);
  EXPECT_EQ(letterbox.pads.bottom, 120);  // 720 + 240 = 960 rows: 1280:960 is 4:3
  EXPECT_NEAR(OutputSar(letterbox, {1, 1}), 1.0, 1e-9);
  // 4:3 into 16:9: borders left and right.
  o.padTo = Size{1280, 720};
  const SourceInfo narrow = Source(640, 480);
  const Geometry pillarbox = ComputeGeometry(o, &narrow);
  EXPECT_EQ(pillarbox.pads.top + pillarbox.pads.bottom, 0);
  // 480 rows at 16:9 need 853.3 columns, 213.3 more than the 640 there are, and that goes up to
  // 214. Half of it is 107, which is odd, so the two sides have to differ, as 106 and 108 would;
  // this is why the test checks the sum and the evenness but no single side.
  EXPECT_EQ(pillarbox.pads.left + pillarbox.pads.right, 214);  // 853.3 wide, even total
  EXPECT_EQ(pillarbox.pads.left % 2, 0);
  EXPECT_EQ(pillarbox.pads.right % 2, 0);
  // Anamorphic 720x576 at 16:15 shows 4:3: it fills a 4:3 box without borders.
  o.padTo = Size{768, 576};
  const SourceInfo pal = Source(720, 576, {16, 15});
  // 720 columns of 16:15 pixels show as 768, and 768:576 is the box's own shape. Going by the
  // stored 720x576 would add borders that are not wanted.
  const Pads none = ComputeGeometry(o, &pal).pads;
  EXPECT_EQ(none.top + none.bottom + none.left + none.right, 0);
}

TEST(CliGeometry, WithoutASourceTheUsersValuesStand) {
  Options o;
  // A null source is a valid argument. With no size option either, the result is 320x240 and a
  // factor that changes nothing.
  const Geometry g = ComputeGeometry(o, nullptr);
  EXPECT_EQ(g.output.width, 320);
  EXPECT_EQ(g.output.height, 240);
  EXPECT_EQ(g.aspectFactor.num, 1);
  EXPECT_EQ(g.aspectFactor.den, 1);
}

TEST(CliReport, StatusMeaningsExitCodesAndJson) {
  EXPECT_EQ(StatusMeaning(2), "input could not be opened");
  EXPECT_EQ(StatusMeaning(3), "output could not be set up");
  EXPECT_EQ(StatusMeaning(4), "decoder could not be opened");
  EXPECT_EQ(StatusMeaning(5), "encoder could not be initialised");
  EXPECT_EQ(StatusMeaning(6), "encoding failed");
  RunSummary s;
  // A fresh summary stands for success, so each case below sets only the fields it is about.
  EXPECT_EQ(ExitCodeFor(s), 0);
  s.signal = 2;
  // A signal gives 128 plus its number, as shells do: 2 gives 130, and 15 gives 143 further down.
  EXPECT_EQ(ExitCodeFor(s), 130);
  EXPECT_EQ(RunMeaning(s), "interrupted");  // stopped cleanly is not "success"
  RunSummary empty;  // an input that opened but gave no picture
  empty.status = 2;
  empty.cause = "no picture could be decoded from input x.mkv";
  // A recorded cause is more exact than the general text for its status, so it comes first. Once
  // it is cleared, the text for status 2 is used.
  EXPECT_EQ(RunMeaning(empty), empty.cause);
  empty.cause.clear();
  EXPECT_EQ(RunMeaning(empty), "input could not be opened");
  s.signal = 15;
  EXPECT_EQ(ExitCodeFor(s), 143);
  // The signal 15 stays set, so the object below reports the interruption and the failure
  // together: interrupted is true while the exit code is 6.
  s.status = 6;  // a failure outranks the signal
  EXPECT_EQ(ExitCodeFor(s), 6);
  s.output = "a \"b\"\n.mp4";
  s.outputBytes = 1234;
  s.elapsedSeconds = 1.5;
  s.message = "failed";
  // Compares the whole text, which fixes the order of the keys, the three decimals of the time and
  // the escaping of quotes and line breaks. Scripts read this output, so a change here is a change
  // for them.
  EXPECT_EQ(JsonSummary(s),
            "{\"status\":6,\"meaning\":\"encoding failed\",\"exit_code\":6,\"interrupted\":true,"
            "\"signal\":\"SIGTERM\",\"elapsed_seconds\":1.500,\"output\":\"a \\\"b\\\"\\n.mp4\","
            "\"output_bytes\":1234,\"message\":\"failed\",\"streams\":[]}");
  s.streams = {{0, "video", "h264", ""}, {1, "audio", "aac", "eng"}};
  // An empty language is written as null and not as an empty string.
  EXPECT_NE(JsonSummary(s).find("\"streams\":[{\"index\":0,\"type\":\"video\",\"codec\":"
                                "\"h264\",\"language\":null},{\"index\":1,\"type\":\"audio\","
                                "\"codec\":\"aac\",\"language\":\"eng\"}]}"),
            std::string::npos)
      << JsonSummary(s);
  // An exit before any job: the same keys, with nulls for what does not exist.
  EXPECT_EQ(JsonSummary(EarlyExit{2, std::nullopt, "bad command line", "unknown option -x", ""}),
            "{\"status\":null,\"meaning\":\"bad command line\",\"exit_code\":2,"
            "\"interrupted\":false,\"signal\":null,\"elapsed_seconds\":0.000,\"output\":null,"
            "\"output_bytes\":0,\"message\":\"unknown option -x\",\"streams\":null}");
  // The first 64 characters end right after the exit code, which equals the status of the stage
  // that failed. Unlike the early exit above, a failed stage does have a status.
  EXPECT_EQ(JsonSummary(StageFailure(3, "no folder", "o.mp4")).substr(0, 64),
            "{\"status\":3,\"meaning\":\"output could not be set up\",\"exit_code\":3");
}

// What the command says of each source stream, for each --audio choice and container.
TEST(CliStreams, FatesFollowTheAudioOptionsAndTheContainer) {
  // The fifth field is true for audio 2 but not for audio 1, and audio 2 is the one carried when
  // --audio-streams is not given. The last two fields are the channel layouts of the source and of
  // the encoded stream, which differ for audio 1.
  const std::vector<StreamNote> streams = {
      {0, "video", "h264", "", true, 0, "", ""},
      {1, "audio", "flac", "fra", false, 48000, "5.1(side)", "5.1"},
      {2, "audio", "aac", "eng", true, 44100, "stereo", "stereo"},
      {3, "subtitle", "subrip", "eng", false, 0, "", ""}};
  // The file names are added only to complete the command line. The container comes from the
  // second parameter, so a case can ask for Matroska (1) or FLV (2) although the output is called
  // out.mp4.
  const auto fates = [&](std::vector<std::string> args, int32_t container) {
    args.insert(args.end(), {"in.mkv", "out.mp4"});
    std::string joined;
    for (const std::string& f : StreamFates(streams, Parse(args).options, container, 0)) {
      joined += f + "; ";
    }
    return joined;
  };
  const std::string video = "video 0 (h264): transcoded to H.264; ";
  const std::string flac = "audio 1 (flac, 48000 Hz, 5.1(side), fra): ";
  const std::string aac = "audio 2 (aac, 44100 Hz, stereo, eng): ";
  const std::string subtitle = "subtitle 3 (subrip, eng): not carried over; ";
  // Audio 1 is just "not carried over", with no reason added, because it was not chosen. A reason
  // in brackets appears only for a stream that was asked for and could not be kept.
  EXPECT_EQ(fates({}, 0), video + flac + "not carried over; " + aac + "copied; " + subtitle);
  // By default a stream is copied where the container takes its codec and is otherwise encoded, so
  // in MP4 the flac becomes AAC and the aac stays as it is. The rate is 160 kbit/s unless
  // --audio-bitrate says otherwise.
  EXPECT_EQ(fates({"--audio-streams", "all"}, 0),
            video + flac + "encoded to AAC 160 kbit/s, 5.1(side) → 5.1; " + aac + "copied; " +
                subtitle);
  EXPECT_EQ(fates({"--audio-streams", "all", "--audio", "copy"}, 1),
            video + flac + "copied; " + aac + "copied; " + subtitle);
  // "copy" rules out encoding, so a codec the container does not take is dropped. Matroska takes
  // flac, which is why the same options keep it in the case above.
  EXPECT_EQ(fates({"--audio-streams", "all", "--audio", "copy"}, 0),
            video + flac + "not carried over (MP4 does not take flac); " + aac + "copied; " +
                subtitle);
  // FLV has room for one audio stream, and the first in source order gets it, even though audio 2
  // is the one preferred when a single stream is picked.
  EXPECT_EQ(fates({"--audio-streams", "all", "--audio", "aac", "--audio-bitrate", "96k"}, 2),
            video + flac + "encoded to AAC 96 kbit/s, 5.1(side) → 5.1; " + aac +
                "not carried over (FLV holds one audio stream); " + subtitle);
  // The layout is stereo before and after, so it is named once and without an arrow.
  EXPECT_EQ(fates({"--audio", "aac"}, 1), video + flac + "not carried over; " + aac +
                                              "encoded to AAC 160 kbit/s, stereo; " + subtitle);
  EXPECT_EQ(fates({"--audio", "none"}, 1),
            video + flac + "not carried over; " + aac + "not carried over; " + subtitle);
}

// The command's word for a codec and a container is the library's: Matroska takes what
// FFmpeg's muxer lists (not s302m, which auto encodes), MP4 and FLV their short lists.
TEST(CliStreams, CopiesWhatTheLibraryCopies) {
  // The container numbers are those of the parameters: 0 is MP4, 1 is Matroska, 2 is FLV. A name
  // that belongs to no codec has to give false, also for Matroska with its long list.
  const struct {
    const char* codec;
    int32_t container;
    bool copied;
  } cases[] = {{"aac", 0, true},    {"aac", 1, true},      {"aac", 2, true},
               {"flac", 0, false},  {"flac", 1, true},     {"flac", 2, false},
               {"s302m", 0, false}, {"s302m", 1, false},   {"s302m", 2, false},
               {"ac3", 0, true},    {"ac3", 1, true},      {"ac3", 2, false},
               {"truehd", 0, false}, {"pcm_s16le", 1, true}, {"no such codec", 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerCopies(c.container, c.codec), c.copied) << c.codec << " " << c.container;
  }
}

// A stream whose rate and channels the library could not learn is left out whatever
// --audio asks, and "first" passes it over for one it can carry.
TEST(CliStreams, StreamOfUnknownParametersIsLeftOut) {
  StreamNote video{0, "video", "h264", "", false, 0, "", ""};
  // Its rate is 0 and its layouts are empty, so the text describing it holds only the codec:
  // "audio 1 (aac)". The fifth field is true, which would make it the preferred stream if its
  // parameters were known.
  StreamNote unknown{1, "audio", "aac", "", true, 0, "", ""};
  unknown.parametersUnknown = true;
  const StreamNote known{2, "audio", "mp2", "", false, 48000, "stereo", "stereo"};
  const auto fates = [&](const std::vector<StreamNote>& streams, std::vector<std::string> args) {
    args.insert(args.end(), {"in.ts", "out.mkv"});
    std::string joined;
    for (const std::string& f : StreamFates(streams, Parse(args).options, 1, 0)) joined += f + "; ";
    return joined;
  };
  const std::string left = "audio 1 (aac): not carried over (its sample rate and channels are "
                           "not known); ";
  // With no other audio to turn to, the unknown stream is the one asked for, and all three modes
  // must give the same reason, "aac" included: encoding needs the rate and the channels as well.
  for (const char* audio : {"auto", "copy", "aac"}) {
    EXPECT_EQ(fates({video, unknown}, {"--audio", audio}),
              "video 0 (h264): transcoded to H.264; " + left)
        << audio;
  }
  // Passed over for audio 2, the unknown stream gets no reason. Under "all" in the next case it
  // was asked for, so the reason is there again.
  EXPECT_EQ(fates({video, unknown, known}, {}),
            "video 0 (h264): transcoded to H.264; audio 1 (aac): not carried over; "
            "audio 2 (mp2, 48000 Hz, stereo): copied; ");
  EXPECT_EQ(fates({video, unknown, known}, {"--audio-streams", "all"}),
            "video 0 (h264): transcoded to H.264; " + left +
                "audio 2 (mp2, 48000 Hz, stereo): copied; ");
}

TEST(CliReport, BindingFailureNamesLibraryFunctionAndPackage) {
  // The package name is the library's name followed by the first number after ".so.": 6 gives
  // libswscale6, and 59.27.100 gives only 59. Without a number there is no package to name, and
  // the result is empty.
  EXPECT_EQ(DebianPackageFor("/usr/lib/x86_64-linux-gnu/libswscale.so.6"), "libswscale6");
  EXPECT_EQ(DebianPackageFor("libavformat.so.59.27.100"), "libavformat59");
  EXPECT_EQ(DebianPackageFor("libfoo.so"), "");
  // The folder is an unusual one on purpose of the check: the package is found from the file name,
  // and the line still has to show the full path.
  const std::string line = BindingFailureLine("sws_scale", "/opt/x/libswscale.so.6");
  EXPECT_NE(line.find("sws_scale"), std::string::npos);
  EXPECT_NE(line.find("/opt/x/libswscale.so.6"), std::string::npos);
  EXPECT_NE(line.find("libswscale6"), std::string::npos);
}

TEST(CliProgress, TextsShowPercentTimesAndRate) {
  // The mode is Off, but the texts can still be asked for directly, so nothing has to be drawn to
  // check them.
  ProgressDisplay display(stderr, ProgressMode::Off, 2.0, 250.0);
  // Half done after 10 s leaves another 10 s. Half of the 250 pictures is 125, which in 10 s is
  // 12.5 a second, shown as 12.
  EXPECT_EQ(display.StatusText(0.5, 10.0), " 50%  00:10 elapsed  ETA 00:10  12 fps");
  // With nothing done there is no speed to project from, and the remaining time would be a
  // division by zero, so dashes stand in for it and the rate is left out.
  EXPECT_EQ(display.StatusText(0.0, 0.2), "  0%  00:00 elapsed  ETA --:--");
  // A quarter of 8 cells is 2; the brackets are not counted in the width.
  EXPECT_EQ(display.Bar(0.25, 8), "[##......]");
  // 3725 = 3600 + 2 * 60 + 5. The hours appear here, while the short times above begin with the
  // minutes.
  EXPECT_EQ(FormatClock(3725), "1:02:05");
}

TEST(CliPaths, Utf16ConversionRejectsMalformedBytes) {
  // Covers sequences of one, two and four bytes. The last character lies above U+FFFF and takes
  // two UTF-16 units, so the result has four units for three characters.
  EXPECT_EQ(ToUtf16("a\xc3\xa9\xf0\x9f\x8e\xac"), std::u16string(u"a\u00e9\U0001F3AC"));
  // A first byte that announces a second one, with the text ending there: the whole conversion
  // fails, and no shortened text is returned.
  EXPECT_EQ(ToUtf16("\xc3"), std::nullopt);
  EXPECT_EQ(ToUtf16("\xed\xa0\x80"), std::nullopt);  // an encoded surrogate
  EXPECT_EQ(ToUtf16("\xc0\xaf"), std::nullopt);      // overlong
}

}  // namespace
}  // namespace vandrel_cli

namespace vandrel_cli {
namespace {

// A child process that takes a first SIGTERM as the request to stop (Wait returns it and
// the process goes on) and a second one, sent while it waits for that stop, as final: it
// ends at once with 128 + 15, having removed the temporary file it was told of. The
// signals are sent by the child to itself, so nothing depends on timing.
TEST(CliSignalWatcher, TheSecondSignalEndsTheProcessAtOnce) {
  // Has to be a writable array, because mkdtemp puts the real name in place of the X's.
  char folder[] = "/tmp/vandrel-signals-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string temporary = std::string(folder) + "/.out.mkv.vandrel-abcdef.mkv";
  // open creates the empty file and close gives 0 only for a valid descriptor, so this one check
  // covers both calls.
  ASSERT_EQ(close(open(temporary.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, so it never goes on to run the remaining tests or
  // the parent's exit handlers. The codes 10, 11 and 12 tell the parent which step went wrong.
  if (child == 0) {
    // Must exist before the first kill: without the watcher's block in place, SIGTERM would end
    // the child right there.
    SignalWatcher signals;
    SignalWatcher::RemoveOnFinal(temporary);
    kill(getpid(), SIGTERM);  // blocked until Wait lets it through
    // The time limit turns a signal that is never delivered into exit code 10 instead of a test
    // that hangs.
    if (signals.Wait(std::chrono::milliseconds(5000)) != SIGTERM) _exit(10);
    if (access(temporary.c_str(), F_OK) != 0) _exit(11);  // the first signal removed it
    {
      // While this scope is open the next signal is final, so the kill inside it is expected not
      // to return.
      const SignalWatcher::FinalScope stopping(signals);
      kill(getpid(), SIGTERM);
    }
    _exit(12);  // the second signal did not end the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child has to exit by itself with 143. A child killed outright by SIGTERM would look the
  // same in a shell, but it would not have had the chance to remove its file.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_NE(access(temporary.c_str(), F_OK), 0) << "the temporary file was left";
  // Does nothing when the child has removed the file. After a failure it clears the folder, which
  // rmdir can only remove when it is empty.
  unlink(temporary.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace vandrel_cli
