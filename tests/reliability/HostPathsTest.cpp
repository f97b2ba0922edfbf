// The paths a host gives: an output that is the input under another name must be refused
// before anything is opened (the input stays as it was), and every path is a local file,
// whatever it holds: a colon names no FFmpeg protocol, in the input or in the output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

constexpr int kClipFrames = 25;  // 1 s at 25 pictures per second

struct SameFileCase {
  const char* name;
  // The output path, made in `dir` for the input `source`.
  std::function<std::string(const ScratchDir& dir, const std::string& source)> output;
};

const SameFileCase kSameFileCases[] = {
    {"SamePath", [](const ScratchDir&, const std::string& source) { return source; }},
    {"DotSlash", [](const ScratchDir& dir, const std::string&) { return dir.File("./source.mkv"); }},
    {"SymbolicLink",
     [](const ScratchDir& dir, const std::string& source) {
       const std::string link = dir.File("link.mkv");
       std::filesystem::create_symlink(source, link);
       return link;
     }},
    {"HardLink",
     [](const ScratchDir& dir, const std::string& source) {
       const std::string link = dir.File("hard.mkv");
       std::filesystem::create_hard_link(source, link);
       return link;
     }},
};

class SameFileTest : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFileTest, OutputThatIsTheInputIsRefusedAndTheInputKept) {
  ScratchDir dir;
  const std::string source = dir.File("source.mkv");
  ASSERT_TRUE(MakeClip(source, "320x240", 1, "libx264"));
  const std::string before = ReadFile(source);
  const std::string output = GetParam().output(dir, source);
  for (const int32_t container : {0, 1, 2}) {
    SCOPED_TRACE(container);
    Transcoder t;
    TranscoderParams p = t.Defaults();
    p.container = container;
    t.Prepare(source, output, p);
    LogCapture log(3);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    EXPECT_EQ(end.status, 3);
    const auto messages = log.Matching("Output file is the input file: ");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].text.find(output), std::string::npos);
    EXPECT_NE(messages[0].text.find(source), std::string::npos);
    EXPECT_EQ(ReadFile(source), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, SameFileTest, ::testing::ValuesIn(kSameFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Relative names with a colon, as a host in that folder gives them.
TEST(ColonNames, AreLocalFilesInAndOut) {
  ScratchDir dir;
  ASSERT_TRUE(MakeClip(dir.File("take1:final.mkv"), "320x240", 1, "libx264"));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    const char* output;
    int32_t container;
  };
  for (const Case c : {Case{"scene2:out.mp4", 0}, Case{"pipe:1", 1}, Case{"file:x.flv", 2}}) {
    SCOPED_TRACE(c.output);
    Transcoder t;
    TranscoderParams p = t.Defaults();
    p.container = c.container;
    t.Prepare("take1:final.mkv", c.output, p);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    EXPECT_EQ(end.status, 0);
    // "./" keeps ffprobe from taking the name for a protocol. The last picture is
    // submitted once more with the end of the stream.
    const int written = CountFrames("./" + std::string(c.output));
    EXPECT_GE(written, kClipFrames);
    EXPECT_LE(written, kClipFrames + 1);
  }
}

// Paths the library cannot take (longer than it stores, or not UTF-16) fail the job with
// the status of their side and a line that says what is wrong with the path, and nothing
// that the job did not get to (no refused frame rate of a stream never opened).
TEST(UnusablePaths, FailSayingWhatIsWrongWithThePath) {
  ScratchDir dir;
  const std::string clip = dir.File("in.mkv");
  ASSERT_TRUE(MakeClip(clip, "160x120", 0.2, "libx264"));
  const std::u16string longName = ToUtf16(dir.File(std::string(1100, 'a') + ".mkv"));
  std::u16string lone = ToUtf16(dir.File("x.mkv"));
  const size_t at = lone.size() - 5;  // the "x"
  lone[at] = u'\xD800';
  const struct {
    const char* name;
    std::u16string input;
    std::u16string output;
    int32_t status;
    std::string says;
  } cases[] = {
      {"LongInput", longName, ToUtf16(dir.File("out.mkv")), 2,
       "Wrong input file: the path is longer than 1023 bytes in UTF-8"},
      {"LoneSurrogateInput", lone, ToUtf16(dir.File("out.mkv")), 2,
       "Wrong input file: the path holds an unpaired UTF-16 surrogate at position " +
           std::to_string(at)},
      {"LongOutput", ToUtf16(clip), longName, 3,
       "Wrong output file: the path is longer than 1023 bytes in UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transcoder t;
    TranscoderParams p = t.Defaults();
    p.container = 1;
    t->SetParams(&p);
    t->SetInputFile(c.input.c_str());
    t->SetOutputFile(c.output.c_str());
    LogCapture log(3);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    EXPECT_EQ(end.status, c.status);
    std::string failures;
    for (const auto& m : log.Messages()) failures += "\n  " + m.text;
    EXPECT_TRUE(log.Contains(c.says)) << failures;
    EXPECT_FALSE(log.Contains("Frame rate fail")) << failures;
    EXPECT_EQ(FileSize(dir.File("out.mkv")), -1);
  }
}

}  // namespace
