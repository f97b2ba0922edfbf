// The vandrel command's output options: metadata and chapters copied unless it is told not
// to, the MP4 layouts on request; and a clear line from a library without the extension.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::BoxOrder;
using extension_test::X264Settings;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kLoaderPath = LIBRARY_DIR;
#else
constexpr const char* kLoaderPath = "";
#endif

// The title tag and the number of chapters, as "title=... chapters=N".
std::string TitleAndChapters(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                             "format_tags=title:chapter=id", "-of", "default=nw=1", file});
  std::istringstream lines(r.output);
  std::string title;
  int chapters = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TAG:title=", 0) == 0) title = line.substr(10);
    if (line.rfind("id=", 0) == 0) ++chapters;
  }
  return "title=" + title + " chapters=" + std::to_string(chapters);
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.File("chapters.txt"))
        << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-i",
                           dir.File("chapters.txt"), "-t", "2", "-map", "0:v", "-map_chapters",
                           "1", "-c:v", "libx264", "-preset", "ultrafast", "-metadata",
                           "title=Tagged", dir.File("in.mkv")}));
  }
  testing_support::ProgramResult Run(std::vector<std::string> args,
                                     const std::string& libraries = "") {
    std::vector<std::string> argv{"env"};
    // Under a sanitizer the build's library folder must be named to the loader (see
    // extension_test::Library).
    const std::string between = libraries.empty() || !*kLoaderPath ? "" : ":";
    const std::string path = libraries + between + kLoaderPath;
    if (!path.empty()) argv.push_back("LD_LIBRARY_PATH=" + path);
    argv.insert(argv.end(), {VANDREL_CLI, "-q"});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
  }
  ScratchDir dir;
};

TEST_F(CommandTest, OutputOptionsReachTheFile) {
  struct Case {
    std::vector<std::string> flags;
    const char* file;
    const char* boxes;  // how the top-level boxes start; "" for Matroska
    const char* tags;
  } cases[] = {
      {{}, "plain.mp4", "ftyp free mdat moov", "title=Tagged chapters=2"},
      {{}, "plain.mkv", "", "title=Tagged chapters=2"},
      {{"--faststart"}, "faststart.mp4", "ftyp moov free mdat", "title=Tagged chapters=2"},
      {{"--fragmented"}, "fragmented.mp4", "ftyp moov moof mdat", "title=Tagged chapters=0"},
      {{"--no-metadata"}, "bare.mkv", "", "title= chapters=2"},
      {{"--no-metadata", "--no-chapters"}, "bare.mp4", "ftyp free mdat moov",
       "title= chapters=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {dir.File("in.mkv"), dir.File(c.file)});
    const auto r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(BoxOrder(dir.File(c.file)).rfind(c.boxes, 0), 0u) << BoxOrder(dir.File(c.file));
    EXPECT_EQ(TitleAndChapters(dir.File(c.file)), c.tags);
    EXPECT_TRUE(clip_support::DecodesCleanly(dir.File(c.file)));
  }
}

// The command's defaults are x264's own: 3 B pictures placed adaptively, scene cuts, a key
// picture at least every 10 s (250 pictures at 25 per second), no peak cap and no floor on
// the quantisers. --quality, --preset and --tune reach x264; --maxrate auto follows the
// picture size (6 Mbit/s at 1080p is 222 kbit/s at 320x240); --fixed-gop turns scene cuts
// and adaptive B pictures off; --qpmin sets a floor.
TEST_F(CommandTest, QualityPresetTuneAndPeakReachTheEncoder) {
  struct Case {
    std::vector<std::string> flags;
    const char* file;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{}, "plain.mp4",
       {" crf=23.0 ", " subme=2 ", " bframes=3 ", " b_adapt=1 ", " scenecut=40 ",
        " keyint=250 ", " qpmin=0 "},
       {"vbv_maxrate"}},
      {{"--quality", "30", "--preset", "medium", "--tune", "animation"},
       "chosen.mkv", {" crf=30.0 ", " subme=7 ", " deblock=1:1:1 "}, {}},
      {{"--maxrate", "0", "--preset", "ultrafast"}, "uncapped.mp4", {" subme=0 "}, {"vbv_maxrate"}},
      {{"--maxrate", "auto"}, "sized.mp4", {" vbv_maxrate=222 "}, {}},
      {{"--maxrate", "600k"}, "capped.mkv", {" vbv_maxrate=600 "}, {}},
      {{"--fixed-gop", "--idr-period", "20"}, "fixed.mp4",
       {" bframes=3 ", " b_adapt=0 ", " scenecut=0 ", " keyint=20 "}, {}},
      {{"--qpmin", "30"}, "floored.mkv", {" qpmin=30 "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {dir.File("in.mkv"), dir.File(c.file)});
    const auto r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string settings = X264Settings(dir.File(c.file));
    for (const std::string& part : c.present)
      EXPECT_NE(settings.find(part), std::string::npos) << part << " in " << settings;
    for (const std::string& part : c.absent)
      EXPECT_EQ(settings.find(part), std::string::npos) << part << " in " << settings;
  }
}

// Values the library's extension refuses are a bad command line: status 2 and one line
// that names the option and what it takes, before the output is touched.
TEST_F(CommandTest, RefusedQualityPresetOrTuneIsABadCommandLine) {
  const struct {
    std::vector<std::string> flags;
    const char* line;
  } cases[] = {
      {{"--preset", "meduim"},
       "vandrel: invalid value 'meduim' for --preset (expected ultrafast, superfast, veryfast, "
       "faster, fast, medium, slow, slower or veryslow)\n"},
      {{"--tune", "films"}, "vandrel: invalid value 'films' for --tune (expected film, animation, "
                            "grain, stillimage, fastdecode or zerolatency)\n"},
      {{"--quality", "52"},
       "vandrel: invalid value '52' for --quality (expected 0, the best, to 51)\n"},
      {{"--quality", "-1"},
       "vandrel: invalid value '-1' for --quality (expected 0, the best, to 51)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {dir.File("in.mkv"), dir.File("out.mp4")});
    const auto r = Run(args);
    EXPECT_EQ(r.exitCode, 2) << c.flags[0];
    EXPECT_EQ(r.output, c.line);
    EXPECT_FALSE(clip_support::FileExists(dir.File("out.mp4")));
  }
}

// The command describes its input through the extension: with a library that lacks it, it
// says so in one line before it touches the output.
TEST_F(CommandTest, LibraryWithoutTheExtensionIsNamedInOneLine) {
  const auto r = Run({dir.File("in.mkv"), dir.File("out.mp4")}, WITHOUT_EXTENSION_DIR);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "vandrel: this libvandrel has no host extension, which the command needs "
                      "to describe the input\n");
  EXPECT_FALSE(clip_support::FileExists(dir.File("out.mp4")));
}

}  // namespace
