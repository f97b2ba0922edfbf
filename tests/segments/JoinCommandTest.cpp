// `vandrel plan` and `vandrel join` run as the command: a source with B pictures and sound
// is planned at its key pictures, each range is encoded apart as the farm's tasks do
// (ending with its last picture once more), and the join is compared with the source
// (every picture once at its time, the sound carried) and with the segments (the very
// pictures they hold, decoded). Segments that do not fit are refused by name, with no
// output left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/TestSupport.h"

namespace {

using testing_support::ProgramResult;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::NonEmptyLines;
using testing_support::ScratchDir;
namespace fs = std::filesystem;

const std::string kCli = VANDREL_CLI;

// The presentation times (seconds) of the first video stream's packets, sorted.
std::vector<double> PictureTimes(const std::string& path) {
  const ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "packet=pts_time", "-of", "csv=p=0", path});
  std::vector<double> times;
  for (const std::string& line : NonEmptyLines(r.output)) times.push_back(std::stod(line));
  std::sort(times.begin(), times.end());
  return times;
}

// The first video stream's time base as seconds per tick.
double Tick(const std::string& path) {
  const ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "stream=time_base", "-of", "csv=p=0", path});
  const std::string base = NonEmptyLines(r.output).at(0);
  const size_t slash = base.find('/');
  return std::stod(base.substr(0, slash)) / std::stod(base.substr(slash + 1));
}

// The checksums of the decoded pictures, in presentation order.
std::vector<std::string> PictureSums(const std::string& path) {
  const ProgramResult r = RunProgram({"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0",
                                      "-f", "framemd5", "-"});
  std::vector<std::string> sums;
  for (const std::string& line : NonEmptyLines(r.output)) {
    if (line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
  }
  return sums;
}

std::string StreamTypes(const std::string& path) {
  const ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                      "stream=codec_type", "-of", "csv=p=0", path});
  std::string types;
  for (const std::string& line : NonEmptyLines(r.output)) types += line + " ";
  return types;
}

struct Range {
  std::string start;
  std::string end;
};

class JoinCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir();
    source_ = scratch_->File("source.mp4");
    // 4 s with B pictures, a key picture every second, and sound.
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=192x108:r=25:d=4", "-f", "lavfi",
                           "-i", "sine=f=440:d=4", "-c:v", "libx264", "-g", "25", "-bf", "2",
                           "-c:a", "aac", source_}));
    const ProgramResult plan = RunProgram({kCli, "plan", source_, "--segments", "3"});
    ASSERT_EQ(plan.exitCode, 0) << plan.output;
    plan_ = scratch_->File("plan.json");
    std::ofstream(plan_) << plan.output;
    const std::regex range("\"start\":\"([0-9.]+)\",\"end\":\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(plan.output.begin(), plan.output.end(), range);
         it != std::sregex_iterator(); ++it) {
      ranges_.push_back(Range{(*it)[1].str(), (*it)[2].str()});
    }
    // Nearest key pictures to 1.33 s and 2.67 s.
    ASSERT_EQ(ranges_.size(), 3u) << plan.output;
    EXPECT_EQ(ranges_[1].start, "1.000000");
    EXPECT_EQ(ranges_[2].start, "3.000000");
    for (size_t k = 0; k < ranges_.size(); ++k) {
      ASSERT_TRUE(Encode(ranges_[k], {}, Segment(k), false));
      ASSERT_TRUE(Encode(ranges_[k], {}, OnTimeline(k), true));
      ASSERT_TRUE(Encode(ranges_[k], {}, Bare(k), false, false));
      ASSERT_TRUE(Encode(ranges_[k], {"-bf", "2"}, Reordered(k), false, false));
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
    ranges_.clear();
  }

  static std::string Segment(size_t k) { return scratch_->File("seg" + std::to_string(k) + ".mkv"); }
  static std::string Reordered(size_t k) {
    return scratch_->File("reordered" + std::to_string(k) + ".mkv");
  }
  static std::string Bare(size_t k) { return scratch_->File("bare" + std::to_string(k) + ".mkv"); }
  static std::string OnTimeline(size_t k) {
    return scratch_->File("timeline" + std::to_string(k) + ".mkv");
  }

  // One range of the source as a segment: video only, its last picture once more (as the
  // transcoder ends a whole file) or not (as it ends a range), its times from 0 or
  // (`keepTimes`) the source's own.
  static bool Encode(const Range& r, const std::vector<std::string>& extra,
                     const std::string& out, bool keepTimes, bool repeat = true) {
    std::vector<std::string> args;
    if (keepTimes) args.push_back("-copyts");
    args.insert(args.end(), {"-ss", r.start, "-to", r.end, "-i", source_, "-an", "-c:v",
                             "libx264", "-bf", "0"});
    if (repeat) args.insert(args.end(), {"-vf", "tpad=stop=1:stop_mode=clone"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out);
    return RunFfmpeg(args);
  }

  static ScratchDir* scratch_;
  static std::string source_;
  static std::string plan_;
  static std::vector<Range> ranges_;
};

ScratchDir* JoinCommandTest::scratch_ = nullptr;
std::string JoinCommandTest::source_;
std::string JoinCommandTest::plan_;
std::vector<Range> JoinCommandTest::ranges_;

struct GoodCase {
  const char* name;
  bool plan;    // segments whose times start at 0, placed by the plan
  bool repeat;  // each segment ends with its last picture once more
  const char* output;
  bool reordered = false;  // segments with B pictures (Matroska keeps no decode times)
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class JoinGoodTest : public JoinCommandTest, public ::testing::WithParamInterface<GoodCase> {};

TEST_P(JoinGoodTest, HoldsEverySourcePictureOnceAtItsTimeWithTheSound) {
  const GoodCase& c = GetParam();
  ScratchDir out;
  const std::string output = out.File(c.output);
  std::vector<std::string> args{kCli, "join"};
  const auto segment = [&c](size_t k) {
    if (c.reordered) return Reordered(k);
    return !c.repeat ? Bare(k) : c.plan ? Segment(k) : OnTimeline(k);
  };
  for (size_t k = 0; k < 3; ++k) args.push_back(segment(k));
  args.insert(args.end(), {"--audio-from", source_, "-o", output});
  if (c.plan) args.insert(args.end(), {"--plan", plan_});
  const ProgramResult r = RunProgram(args);
  ASSERT_EQ(r.exitCode, 0) << r.output;

  EXPECT_EQ(RunProgram({"ffmpeg", "-v", "error", "-i", output, "-f", "null", "-"}).output, "");
  EXPECT_EQ(StreamTypes(output), "video audio ");
  // The source's pictures at their times, to half a tick of the output, then the last once
  // more where the segments end so.
  const std::vector<double> source = PictureTimes(source_);
  const std::vector<double> joined = PictureTimes(output);
  ASSERT_EQ(joined.size(), source.size() + (c.repeat ? 1 : 0));
  const double half = Tick(output) / 2 + 1e-9;
  for (size_t i = 0; i < source.size(); ++i) {
    ASSERT_NEAR(joined[i], source[i] - source[0], half) << "picture " << i;
  }
  if (c.repeat) {
    EXPECT_NEAR(joined.back() - joined[joined.size() - 2], 0.04, half);
  }
  // The very pictures of the segments, each segment's repeat left out but the last's.
  std::vector<std::string> expected;
  for (size_t k = 0; k < 3; ++k) {
    std::vector<std::string> sums = PictureSums(segment(k));
    if (c.repeat && k < 2) sums.pop_back();
    expected.insert(expected.end(), sums.begin(), sums.end());
  }
  EXPECT_EQ(PictureSums(output), expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, JoinGoodTest,
                         ::testing::Values(GoodCase{"PlanIntoMp4", true, true, "joined.mp4"},
                                           GoodCase{"TimelineIntoMatroska", false, true,
                                                    "joined.mkv"},
                                           GoodCase{"PlanIntoFlv", true, true, "joined.flv"},
                                           GoodCase{"NoRepeatsIntoMp4", true, false,
                                                    "joined.mp4"},
                                           GoodCase{"BPicturesIntoMp4", true, false,
                                                    "joined.mp4", true},
                                           GoodCase{"BPicturesIntoMatroska", true, false,
                                                    "joined.mkv", true}),
                         [](const ::testing::TestParamInfo<GoodCase>& info) {
                           return info.param.name;
                         });

struct BadCase {
  const char* name;
  std::vector<std::string> segments;  // "seg1", "timeline2", or a name made by `make`
  bool plan;
  std::string make;       // ffmpeg options of a segment for range 1 ("" for none)
  const char* expected;   // in the message, after the segment's name
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class JoinRefusalTest : public JoinCommandTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(JoinRefusalTest, NamesTheSegmentAndWritesNothing) {
  const BadCase& c = GetParam();
  ScratchDir out;
  std::vector<std::string> args{kCli, "join"};
  for (const std::string& name : c.segments) {
    std::string path = scratch_->File(name + ".mkv");
    if (name == "odd") {
      path = out.File("odd.mkv");
      std::vector<std::string> extra;
      std::istringstream words(c.make);
      for (std::string w; words >> w;) extra.push_back(w);
      ASSERT_TRUE(Encode(ranges_[1], extra, path, !c.plan));
    }
    args.push_back(path);
  }
  const std::string output = out.File("joined.mp4");
  args.insert(args.end(), {"--audio-from", source_, "-o", output});
  if (c.plan) args.insert(args.end(), {"--plan", plan_});
  const ProgramResult r = RunProgram(args);
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    EXPECT_EQ(entry.path().filename(), "odd.mkv") << "left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinRefusalTest,
    ::testing::Values(
        BadCase{"GapInSourceTime", {"timeline0", "timeline2"}, false, "",
                "gap in source time between " /* seg0 and seg2 */},
        BadCase{"Overlap", {"timeline0", "timeline1", "timeline1", "timeline2"}, false, "",
                "timeline1.mkv overlaps"},
        BadCase{"LastMissing", {"timeline0", "timeline1"}, false, "",
                "timeline1.mkv ends at 3.0"},
        BadCase{"FirstMissing", {"timeline1", "timeline2"}, false, "",
                "timeline1.mkv starts at 1.000 s of the source"},
        BadCase{"PlanWithOneMissing", {"seg0", "seg2"}, true, "",
                "the plan has 3 ranges but 2 segments"},
        BadCase{"PlanOutOfOrder", {"seg0", "seg2", "seg1"}, true, "",
                "seg1.mkv does not fit its source"},
        BadCase{"OtherSize", {"seg0", "odd", "seg2"}, true, "-s 160x96",
                "odd.mkv is 160x96 but"},
        BadCase{"OtherSettings", {"seg0", "odd", "seg2"}, true, "-crf 30",
                "odd.mkv has other parameter sets"},
        BadCase{"OtherProfile", {"seg0", "odd", "seg2"}, true, "-profile:v main",
                "odd.mkv has H.264 profile 77"},
        BadCase{"PictureLeftOut", {"seg0", "odd", "seg2"}, true, "-vf select=not(eq(n\\,10))",
                "odd.mkv does not fit its source: its picture 11 (at 1.440 s of the source) "
                "does not follow"},
        BadCase{"NotH264", {"seg0", "odd", "seg2"}, true, "-c:v mpeg4",
                "odd.mkv holds mpeg4 video"},
        BadCase{"Absent", {"seg0", "absent", "seg2"}, true, "",
                "absent.mkv cannot be opened"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

std::string Chapters(const std::string& path) {
  return RunProgram({"ffprobe", "-v", "error", "-show_entries",
                     "chapter=start_time,end_time:chapter_tags=title", "-of", "csv=p=0", path})
      .output;
}

// The join carries the chapters of the source (--audio-from) as a transcode of the whole
// source does, in MP4 and Matroska; --no-chapters leaves them out.
TEST_F(JoinCommandTest, CarriesTheSourcesChaptersAsTheWholeTranscodeDoes) {
  ScratchDir dir;
  std::ofstream(dir.File("chapters.txt")) << ";FFMETADATA1\n"
                                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1700\n"
                                             "title=Opening\n"
                                             "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1700\nEND=4000\n"
                                             "title=Rest\n";
  // The same pictures and sound as the segments' source, with chapters.
  const std::string chaptered = dir.File("chaptered.mp4");
  ASSERT_TRUE(RunFfmpeg({"-i", source_, "-i", dir.File("chapters.txt"), "-map", "0",
                         "-map_chapters", "1", "-c", "copy", chaptered}));
  for (const char* name : {"joined.mp4", "joined.mkv"}) {
    SCOPED_TRACE(name);
    const std::string whole = dir.File(std::string("whole-") + name);
    ASSERT_EQ(RunProgram({kCli, "-q", chaptered, whole}).exitCode, 0);
    ASSERT_EQ(NonEmptyLines(Chapters(whole)).size(), 2u) << Chapters(whole);
    const std::string output = dir.File(name);
    std::vector<std::string> args{kCli, "join", Segment(0), Segment(1), Segment(2),
                                  "--plan", plan_, "--audio-from", chaptered, "-o", output};
    const ProgramResult r = RunProgram(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Chapters(output), Chapters(whole));
    args.insert(args.end(), {"-y", "--no-chapters"});
    ASSERT_EQ(RunProgram(args).exitCode, 0);
    EXPECT_EQ(Chapters(output), "");
  }
}

TEST_F(JoinCommandTest, PlanNamesTheSourceAndCountsEveryPicture) {
  const ProgramResult r = RunProgram({kCli, "plan", source_, "--segment-seconds", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\"pictures\":100,"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("{\"index\":1,\"start\":\"2.000000\",\"end\":\"4.000000\""),
            std::string::npos) << r.output;
  const ProgramResult bad = RunProgram({kCli, "plan", source_, "--segments", "0"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.output.find("--segments takes a whole number"), std::string::npos) << bad.output;
  const ProgramResult missing = RunProgram({kCli, "plan", scratch_->File("none.mp4"),
                                            "--segments", "2"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.output.find("cannot be opened"), std::string::npos) << missing.output;
}

// Two recordings joined byte by byte, the second's clock behind the first's: no plan of
// source times can cut it, and the command says so instead of printing ranges.
TEST_F(JoinCommandTest, PlanRefusesASourceWhoseClockStepsBack) {
  ScratchDir dir;
  const std::string first = dir.File("first.ts");
  const std::string second = dir.File("second.ts");
  for (const auto& [file, offset] : {std::pair{first, "60"}, std::pair{second, "0"}}) {
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x96:r=25:d=2", "-c:v",
                           "libx264", "-g", "25", "-output_ts_offset", offset, file}));
  }
  const std::string joined = dir.File("joined.ts");
  {
    std::ofstream out(joined, std::ios::binary);
    for (const std::string& part : {first, second}) {
      out << std::ifstream(part, std::ios::binary).rdbuf();
    }
  }
  const ProgramResult r = RunProgram({kCli, "plan", joined, "--segments", "2"});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("its clock steps back"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("\"ranges\""), std::string::npos) << r.output;
}

// A source whose container starts before its first picture (AAC's priming, an MPEG-TS
// clock): the ranges count from the container's start, to the microsecond, as --start does.
TEST_F(JoinCommandTest, PlanCountsFromTheContainersStart) {
  ScratchDir dir;
  const std::string shifted = dir.File("shifted.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x96:r=25:d=4", "-f", "lavfi", "-i",
                         "sine=d=4", "-c:v", "libx264", "-g", "50", "-c:a", "aac",
                         "-output_ts_offset", "1.3", shifted}));
  const ProgramResult start = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                          "format=start_time", "-of", "csv=p=0", shifted});
  const int64_t startUs = std::llround(std::stod(NonEmptyLines(start.output).at(0)) * 1e6);
  ASSERT_LT(startUs, 1300000);  // the sound starts first
  const ProgramResult r = RunProgram({kCli, "plan", shifted, "--segments", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The key picture at 3.3 s on the file's clock.
  const std::string key = "\"start_us\":" + std::to_string(3300000 - startUs) + ",";
  EXPECT_NE(r.output.find(key), std::string::npos) << key << " in " << r.output;
  const std::string first = "\"start_us\":" + std::to_string(1300000 - startUs) + ",";
  EXPECT_NE(r.output.find(first), std::string::npos) << first << " in " << r.output;
}

}  // namespace
