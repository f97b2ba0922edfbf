// A range of the source (the extension's range.start and range.end), end to end with the real
// encoder library: sources with B pictures made by ffmpeg in several containers and rates,
// some with a damaged or missing index, each cut at several ranges; the output's pictures
// are compared, one by one, with the source's pictures in the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/NvEncApi.h"
#include "common/PacedFifo.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::FileExists;
using clip_support::PatchFile;
using clip_support::ToUtf16;
using testing_support::PacedFifo;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::NonEmptyLines;
using testing_support::ScratchDir;

namespace {

[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

constexpr int64_t kOpenEnd = -1;
constexpr double kMinimumPsnr = 35.0;

struct Range {
  int64_t startUs = 0;
  int64_t endUs = kOpenEnd;
};

// Transcodes `input` into `output` (container 0 MP4, 1 Matroska) at 160 x 128 with `range`,
// video only, ending as the whole source does with `repeatEnd`; the job's status (GetStatus).
int32_t Transcode(const std::string& input, const std::string& output, int32_t container,
                  const Range& range, bool repeatEnd = false) {
  CVandrel vandrel;
  IVandrelExtension& x = vandrel.Extension();
  EXPECT_EQ(x.SetOptionInt("range.start", range.startUs), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("range.end", range.endUs), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionBool("range.repeat_end", repeatEnd), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("quality", 12), VANDREL_EXT_OK);
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = container;
  params.width = 160;
  params.height = 128;
  params.deinterlace = 0;  // the comb detector takes testsrc2's fine moving lines for combs
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  vandrel.Transcode();
  return vandrel.GetStatus();
}

std::string Probe(const std::string& file, const std::string& select, const std::string& entries) {
  std::vector<std::string> argv{"ffprobe", "-v", "error"};
  if (!select.empty()) argv.insert(argv.end(), {"-select_streams", select});
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "csv=p=0", file});
  return RunProgram(argv).output;
}

// The presentation times of the first video stream's pictures, seconds, in display order.
std::vector<double> PictureTimes(const std::string& file) {
  std::vector<double> times;
  for (const std::string& line : NonEmptyLines(Probe(file, "v:0", "frame=best_effort_timestamp_time")))
    times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

double SourceStart(const std::string& file) {
  return std::atof(Probe(file, "", "format=start_time").c_str());
}

// One tick of the output's video time base, seconds.
double Tick(const std::string& file) {
  const std::string base = Probe(file, "v:0", "stream=time_base");
  const size_t slash = base.find('/');
  return std::atof(base.c_str()) / std::atof(base.c_str() + slash + 1);
}

// The lowest PSNR of the output's pictures against the source's pictures `first` onwards,
// paired in order; -1 when ffmpeg compared none.
double LowestPsnr(const std::string& output, const std::string& source, size_t first,
                  size_t count, const std::string& stats) {
  const auto r = RunProgram(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", output, "-i", source, "-lavfi",
       "[0:v]setpts=N/TB[a];[1:v]trim=start_frame=" + std::to_string(first) +
           ":end_frame=" + std::to_string(first + count) + ",setpts=N/TB[b];[a][b]psnr=stats_file=" +
           stats,
       "-f", "null", "-"});
  if (r.exitCode != 0) return -1;
  double lowest = 1e9;
  int compared = 0;
  for (const std::string& line : NonEmptyLines(RunProgram({"cat", stats}).output)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    lowest = std::min(lowest, value == "inf" ? 99.0 : std::atof(value.c_str()));
    ++compared;
  }
  return compared == 0 ? -1 : lowest;
}

// A source picture's time on the range's timeline: microseconds from the source's start.
int64_t SourceUs(double time, double sourceStart) {
  return std::llround(time * 1e6) - std::llround(sourceStart * 1e6);
}

// Checks that `output` holds exactly the pictures of `source` in `range`: as many, each
// at its source time less the first one's within half a tick, each like its source picture.
void ExpectExactRange(const std::string& source, const std::string& output, const Range& range,
                      const std::string& stats) {
  const double sourceStart = SourceStart(source);
  const std::vector<double> all = PictureTimes(source);
  std::vector<double> kept;
  size_t first = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const int64_t us = SourceUs(all[i], sourceStart);
    if (us < range.startUs || (range.endUs != kOpenEnd && us >= range.endUs)) continue;
    if (kept.empty()) first = i;
    kept.push_back(all[i]);
  }
  ASSERT_FALSE(kept.empty());
  const std::vector<double> got = PictureTimes(output);
  ASSERT_EQ(got.size(), kept.size()) << "pictures of the source's " << all.size();
  const double halfTick = Tick(output) / 2 + 1e-7;  // ffprobe prints to the microsecond
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], kept[i] - kept[0], halfTick) << "picture " << i;
  }
  EXPECT_GE(LowestPsnr(output, source, first, kept.size(), stats), kMinimumPsnr);
}

struct Source {
  const char* name;
  const char* file;   // its name, with the container's extension
  const char* rate;   // pictures per second
  double gop;         // seconds between key pictures
  double seconds;
  const char* vfr;    // a setpts expression that makes the times irregular, or ""
  bool noIndex;       // the index taken away: MP4's sync-sample table, Matroska's cues
  double videoDelay;  // seconds of sound before the first picture (the source's start)
};

const Source kSources[] = {
    {"Mp4At25", "s.mp4", "25", 1.0, 4, "", false, 0},
    {"MkvAt24", "s.mkv", "24", 1.5, 4, "", false, 0},
    {"TsAt2997", "s.ts", "30000/1001", 1.0, 4, "", false, 0},
    {"Mp4At60", "s.mp4", "60", 1.0, 3, "", false, 0},
    {"MkvVariableRate", "s.mkv", "30", 1.0, 4, "(N*1001+floor(N/3)*700)/30000/TB", false, 0},
    {"Mp4LongGop", "s.mp4", "25", 10.0, 12, "", false, 0},
    {"Mp4WithoutSyncTable", "s.mp4", "25", 1.0, 4, "", true, 0},
    {"MkvWithoutCues", "s.mkv", "25", 1.0, 4, "", true, 0},
    {"MkvPicturesAfterTheSound", "s.mkv", "25", 1.0, 4, "", false, 0.5},
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.name; }

bool MakeSource(const Source& s, const std::string& path) {
  const double rate = s.rate == std::string("30000/1001") ? 30000.0 / 1001.0 : std::atof(s.rate);
  std::vector<std::string> args;
  if (s.videoDelay > 0) args = {"-itsoffset", std::to_string(s.videoDelay)};
  args.insert(args.end(), {"-f", "lavfi", "-i", std::string("testsrc2=size=160x128:rate=") + s.rate});
  if (s.videoDelay > 0) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=48000", "-map", "0:v",
                             "-map", "1:a", "-c:a", "aac"});
  }
  args.insert(args.end(), {"-t", std::to_string(s.seconds), "-c:v", "libx264", "-preset",
                           "ultrafast", "-bf", "3", "-g", std::to_string(std::lround(s.gop * rate)),
                           "-pix_fmt", "yuv420p"});
  if (*s.vfr) {
    args.insert(args.end(), {"-vf", std::string("setpts=") + s.vfr, "-fps_mode", "passthrough"});
  }
  const bool mkv = path.size() > 4 && path.substr(path.size() - 4) == ".mkv";
  if (s.noIndex && mkv) {
    // Written to a pipe, Matroska has no cues.
    std::string command = "ffmpeg -y -v error";
    for (const std::string& a : args) command += " '" + a + "'";
    return RunProgram({"sh", "-c", command + " -f matroska pipe:1 > '" + path + "'"}).exitCode == 0;
  }
  args.push_back(path);
  if (!RunFfmpeg(args)) return false;
  return !s.noIndex || PatchFile(path, "stss", "free");
}

class RangeTest : public ::testing::TestWithParam<Source> {};

// For ranges starting on a key picture, between key pictures, at or before the first
// picture and in the last GOP up to the end, the output holds exactly the source's
// pictures in the range.
TEST_P(RangeTest, KeepsExactlyThePicturesOfTheRange) {
  const Source& s = GetParam();
  ScratchDir dir;
  const std::string source = dir.File(s.file);
  ASSERT_TRUE(MakeSource(s, source));
  const std::vector<double> times = PictureTimes(source);
  ASSERT_GT(times.size(), 20u);
  const double start = SourceStart(source);
  const auto us = [&](size_t i) { return SourceUs(times[i], start); };
  const auto between = [&](size_t i) { return (us(i) + us(i + 1)) / 2; };
  // The second key picture, and the pictures halfway into the GOP it opens.
  const size_t key = static_cast<size_t>(
      std::find_if(times.begin(), times.end(), [&](double t) { return t - start > s.gop - 1e-3; }) -
      times.begin());
  const size_t lastGop = times.size() - 5;
  const struct {
    const char* name;
    Range range;
  } ranges[] = {
      {"on a key picture", {us(key), us(key) + 1000000}},
      {"between key pictures", {between(key / 2 + 1), between(key / 2 + 1) + 1300000}},
      {"at or before the first picture", {us(0) / 2, us(0) + 1200000}},
      {"up to the end", {between(lastGop), kOpenEnd}},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::string(s.name) + ", range " + r.name + " " + std::to_string(r.range.startUs) +
                 " .. " + std::to_string(r.range.endUs));
    const std::string output = dir.File("out.mkv");
    ASSERT_EQ(Transcode(source, output, 1, r.range), 0);
    ExpectExactRange(source, output, r.range, dir.File("psnr.log"));
  }
  // A range past the last picture holds none: the job fails and writes nothing.
  const std::string past = dir.File("past.mp4");
  EXPECT_EQ(Transcode(source, past, 0, Range{us(times.size() - 1) + 1, kOpenEnd}), 2);
  EXPECT_FALSE(FileExists(past));
}

INSTANTIATE_TEST_SUITE_P(Sources, RangeTest, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return std::string(info.param.name); });

// With range.repeat_end a range ends as the whole source does: its pictures, then the last
// one once more a picture's duration later, for a range up to the end as for one with an
// end; without it, at its last picture.
TEST(RangeRepeatEndTest, EndsWithTheLastPictureOnceMore) {
  ScratchDir dir;
  const std::string source = dir.File("s.mp4");
  ASSERT_TRUE(MakeSource(kSources[0], source));
  const double start = SourceStart(source);
  const std::vector<double> times = PictureTimes(source);
  ASSERT_EQ(times.size(), 100u);
  const Range ranges[] = {{SourceUs(times[50], start), kOpenEnd},
                          {SourceUs(times[25], start), SourceUs(times[75], start)}};
  for (const Range& range : ranges) {
    SCOPED_TRACE("range " + std::to_string(range.startUs) + " .. " + std::to_string(range.endUs));
    const std::string output = dir.File("out.mkv");
    ASSERT_EQ(Transcode(source, output, 1, range, true), 0);
    const std::vector<double> got = PictureTimes(output);
    ASSERT_EQ(got.size(), 51u);
    EXPECT_NEAR(got[49], 49 * 0.04, 1e-3);
    EXPECT_NEAR(got[50], 50 * 0.04, 1e-3);
    ASSERT_EQ(Transcode(source, output, 1, range), 0);
    EXPECT_EQ(PictureTimes(output).size(), 50u);
  }
}

// An input that cannot seek (a pipe) is read up to the start, and the range is as exact.
TEST(RangeOfAPipeTest, ReadsUpToTheStartAndKeepsExactlyTheRange) {
  ScratchDir dir;
  const Source& ts = kSources[2];
  const std::string source = dir.File(ts.file);
  ASSERT_TRUE(MakeSource(ts, source));
  const double start = SourceStart(source);
  const std::vector<double> times = PictureTimes(source);
  ASSERT_GT(times.size(), 100u);
  // Halfway between two pictures of the second half, for 1.5 s.
  const int64_t from = (SourceUs(times[70], start) + SourceUs(times[71], start)) / 2;
  const Range range{from, from + 1500000};
  PacedFifo fifo(dir.File("in.ts"), source, 0.5, 0);
  const std::string output = dir.File("out.mkv");
  ASSERT_EQ(Transcode(fifo.path(), output, 1, range), 0);
  EXPECT_EQ(fifo.Readers(), 1);
  ExpectExactRange(source, output, range, dir.File("psnr.log"));
}

// The chapters that overlap the range are kept, cut to it and moved by its start; the
// others are left out.
TEST(RangeChaptersTest, KeepsTheChaptersOfTheRangeMoved) {
  ScratchDir dir;
  std::ofstream(dir.File("chapters.txt"))
      << ";FFMETADATA1\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Before\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Across\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=3200\ntitle=Inside\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=3200\nEND=4000\ntitle=After\n";
  const std::string source = dir.File("chapters.mkv");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x128:rate=25", "-i",
                         dir.File("chapters.txt"), "-t", "4", "-map", "0:v", "-map_chapters", "1",
                         "-c:v", "libx264", "-preset", "ultrafast", source}));
  for (int32_t container = 0; container < 2; ++container) {
    SCOPED_TRACE(container == 0 ? "mp4" : "mkv");
    const std::string output = dir.File(container == 0 ? "out.mp4" : "out.mkv");
    CVandrel vandrel;
    ASSERT_EQ(vandrel.Extension().SetOptionBool("chapters", true), VANDREL_EXT_OK);
    ASSERT_EQ(vandrel.Extension().SetOptionInt("range.start", 1200000), VANDREL_EXT_OK);
    ASSERT_EQ(vandrel.Extension().SetOptionInt("range.end", 3000000), VANDREL_EXT_OK);
    TranscoderParams params{};
    vandrel.GetDefaultParams(&params);
    params.container = container;
    params.width = 160;
    params.height = 128;
    vandrel.SetParams(&params);
    vandrel.SetInputFile(ToUtf16(source).c_str());
    vandrel.SetOutputFile(ToUtf16(output).c_str());
    ASSERT_EQ(vandrel.Transcode(), 0);
    const std::vector<std::string> chapters =
        NonEmptyLines(Probe(output, "", "chapter=start_time,end_time:chapter_tags=title"));
    ASSERT_EQ(chapters.size(), 2u);
    EXPECT_EQ(chapters[0], "0.000000,1.300000,Across");
    EXPECT_EQ(chapters[1], "1.300000,1.800000,Inside");
  }
}

// A stop while a pipe is read up to the start ends the job as a stop does: no failure, and
// no output, since no picture of the range was reached.
TEST(RangeOfAPipeTest, StopWhileReadingUpToTheStartWritesNothing) {
  ScratchDir dir;
  const std::string source = dir.File("s.ts");
  ASSERT_TRUE(MakeSource(Source{"TsOf12s", "s.ts", "25", 1.0, 12, "", false, 0}, source));
  ASSERT_GT(std::ifstream(source, std::ios::ate | std::ios::binary).tellg(), 2 * 256 * 1024);
  // Past the first 256 KB the bytes come over 30 s: the start is far from reached.
  PacedFifo fifo(dir.File("in.ts"), source, 30.0, 0);
  const std::string output = dir.File("out.mkv");
  CVandrel vandrel;
  ASSERT_EQ(vandrel.Extension().SetOptionInt("range.start", 11000000), VANDREL_EXT_OK);
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = 1;
  params.width = 160;
  params.height = 128;
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(fifo.path()).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  testing_support::LogCapture log;
  vandrel.Start();
  // The decoder is open (it says how many threads it has) and looks for the start.
  while (!log.Contains("Decoding threads")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  vandrel.Stop();  // returns once the job has ended
  EXPECT_TRUE(vandrel.IsFinished());
  EXPECT_EQ(vandrel.GetStatus(), 0);
  EXPECT_FALSE(FileExists(output));
}

}  // namespace
