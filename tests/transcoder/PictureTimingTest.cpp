// Picture times end to end, with the real encoder library: sources made by ffmpeg at the
// common frame rates in four containers (with B pictures), a variable-frame-rate source
// and MPEG-TS clocks that jump, each transcoded into all three output containers and read
// back with ffprobe. The cases run in a few threads, one transcoder object each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/NvEncApi.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::ToUtf16;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

// Keeps the real encoder library linked, so the loader has it resident (see the
// concurrency tests).
[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

constexpr double kToleranceMs = 2.0;
constexpr auto kPatience = std::chrono::seconds(120);  // a bound for a hung job only

const char* const kOutputs[] = {"mp4", "mkv", "flv"};  // TranscoderParams::container 0, 1, 2

struct Timeline {
  std::vector<double> pts;  // seconds, in presentation order
  double duration = 0;      // the container's own, seconds
  std::string rate;         // the nominal frame rate (r_frame_rate), as ffprobe shows it
  bool ok = false;
};

// The video packets' presentation times, the nominal rate and the container's duration,
// as ffprobe shows them. `sorted` false keeps the packets' file order (decode order).
Timeline Probe(const std::string& file, bool sorted = true) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=pts_time:stream=r_frame_rate:format=duration", "-of", "default=nw=1", file});
  Timeline t;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pts_time=", 0) == 0) t.pts.push_back(std::atof(line.c_str() + 9));
    if (line.rfind("duration=", 0) == 0) t.duration = std::atof(line.c_str() + 9);
    if (line.rfind("r_frame_rate=", 0) == 0) t.rate = line.substr(13);
  }
  if (sorted) std::sort(t.pts.begin(), t.pts.end());
  t.ok = r.exitCode == 0 && !t.pts.empty();
  return t;
}

// What `ffmpeg -v error -i FILE -f null -` prints (empty when the file decodes cleanly).
std::string DecodeComplaints(const std::string& file) {
  return RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"}).output;
}

// Transcodes `input` into `output` (container 0, 1 or 2) at 64 x 64, as a host would.
bool Transcode(const std::string& input, const std::string& output, int32_t container,
               int32_t bFrames) {
  CVandrel vandrel;
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = container;
  params.width = 64;
  params.height = 64;
  params.bFrames = bFrames;
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  vandrel.Start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!vandrel.IsFinished()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return vandrel.GetStatus() == 0;
}

// ffmpeg arguments for a 64 x 64 H.264 picture source with two B pictures.
std::vector<std::string> Source(const std::string& rate, const std::string& seconds) {
  return {"-f",      "lavfi",     "-i",   "testsrc2=size=64x64:rate=" + rate,
          "-t",      seconds,     "-c:v", "libx264",
          "-preset", "ultrafast", "-bf",  "2",
          "-g",      "12",        "-pix_fmt", "yuv420p"};
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `work(i)` for i in [0, count) on a few threads.
template <typename Work>
void RunInParallel(size_t count, Work work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) work(i);
    });
  }
  for (auto& thread : threads) thread.join();
}

// The largest difference, in ms, between the times of paired pictures, each relative to
// the first picture of its file; the pairs are the source's pictures in order.
double LargestDifferenceMs(const Timeline& source, const Timeline& output) {
  double largest = 0;
  for (size_t i = 0; i < source.pts.size() && i < output.pts.size(); ++i) {
    const double want = source.pts[i] - source.pts[0];
    const double got = output.pts[i] - output.pts[0];
    largest = std::max(largest, std::fabs(got - want) * 1000);
  }
  return largest;
}

// How a set of sources is made into outputs and read back.
struct Options {
  bool sortSource = true;  // false: the source's packets in file order
  int32_t bFrames = 0;     // B pictures in the outputs
};

struct Outcome {
  std::string name;      // source and output
  bool transcoded = false;
  Timeline source, output;
  std::string complaints;  // of ffmpeg decoding the output
};

// Every source transcoded into every output container, checked afterwards on the test's
// thread.
class PictureTiming : public ::testing::Test {
 protected:
  // Makes each source with `make(i, path)` and transcodes it three times.
  template <typename Make>
  std::vector<Outcome> RunAll(const std::vector<std::string>& sources, Make make,
                              const Options& options = {}) {
    std::vector<Outcome> outcomes(sources.size() * 3);
    RunInParallel(sources.size(), [&](size_t i) {
      const std::string input = dir.File(sources[i]);
      const bool made = make(i, input);
      const Timeline source = Probe(input, options.sortSource);
      for (int32_t c = 0; c < 3; ++c) {
        Outcome& o = outcomes[i * 3 + c];
        o.name = sources[i] + " to " + kOutputs[c];
        const std::string output = input + "." + kOutputs[c];
        o.source = source;
        o.transcoded = made && source.ok && Transcode(input, output, c, options.bFrames);
        if (!o.transcoded) continue;
        o.output = Probe(output);
        o.complaints = DecodeComplaints(output);
      }
    });
    return outcomes;
  }

  ScratchDir dir;
};

struct Rate {
  const char* text;  // as ffmpeg takes it
  double fps;
};

// Every output picture within 2 ms of its source picture, one repeated picture at the end,
// the duration the source's plus that picture, and a file that ffmpeg decodes without a
// word.
TEST_F(PictureTiming, CommonRatesInEveryContainerKeepTheirTimes) {
  const Rate rates[] = {{"30", 30},     {"30000/1001", 30000.0 / 1001},
                        {"25", 25},     {"24000/1001", 24000.0 / 1001},
                        {"50", 50},     {"60", 60}};
  const char* const inputs[] = {"mp4", "ts", "mkv", "flv"};
  std::vector<std::string> sources;
  std::vector<double> fps;
  for (const Rate& rate : rates) {
    for (const char* input : inputs) {
      std::string name = std::string("r") + rate.text + "." + input;
      std::replace(name.begin(), name.end(), '/', '_');
      sources.push_back(name);
      fps.push_back(rate.fps);
    }
  }
  const auto outcomes = RunAll(sources, [&](size_t i, const std::string& path) {
    return RunFfmpeg(Joined(Source(rates[i / 4].text, "1"), {path}));
  });
  for (size_t k = 0; k < outcomes.size(); ++k) {
    const Outcome& o = outcomes[k];
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.transcoded);
    ASSERT_TRUE(o.output.ok);
    const double frame = 1.0 / fps[k / 3];
    EXPECT_EQ(o.output.pts.size(), o.source.pts.size() + 1);
    EXPECT_LE(LargestDifferenceMs(o.source, o.output), kToleranceMs);
    const double sourceDuration = o.source.pts.back() - o.source.pts.front() + frame;
    EXPECT_NEAR(o.output.duration, sourceDuration + frame, kToleranceMs / 1000);
    EXPECT_NEAR(o.output.pts.back() - o.output.pts.front(), sourceDuration, kToleranceMs / 1000);
    EXPECT_EQ(o.output.rate, o.source.rate);
    EXPECT_EQ(o.complaints, "");
  }
}

// A screen recording's timeline: bursts at 100 pictures a second and pauses of up to
// 1.5 s. Every gap stays as it was, also with B pictures in the output.
TEST_F(PictureTiming, VariableFrameRateKeepsItsTimeline) {
  std::vector<int> gapsMs(8, 10);
  for (int gap : {1500, 10, 10, 10, 10, 40, 200, 30, 20, 700, 10, 10, 10, 60, 10, 10})
    gapsMs.push_back(gap);
  std::vector<int> timesMs{0};
  for (int gap : gapsMs) timesMs.push_back(timesMs.back() + gap);
  // setpts takes the picture's time from its number: nested ifs over the list.
  std::string when = std::to_string(timesMs.back());
  for (size_t n = timesMs.size() - 1; n-- > 0;)
    when = "if(eq(N," + std::to_string(n) + ")," + std::to_string(timesMs[n]) + "," + when + ")";
  const auto outcomes = RunAll({"vfr.mp4"}, [&](size_t, const std::string& path) {
    auto args = Source("100", "10");
    args.insert(args.end(), {"-frames:v", std::to_string(timesMs.size()), "-vf",
                             "setpts='(" + when + ")/10'", "-fps_mode", "passthrough", path});
    return RunFfmpeg(args);
  }, Options{.bFrames = 2});
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.transcoded);
    ASSERT_EQ(o.source.pts.size(), timesMs.size());
    ASSERT_EQ(o.output.pts.size(), timesMs.size() + 1);
    EXPECT_LE(LargestDifferenceMs(o.source, o.output), kToleranceMs);
    EXPECT_NEAR(o.output.pts[timesMs.size() - 1] - o.output.pts[0], timesMs.back() / 1000.0,
                kToleranceMs / 1000);
    EXPECT_EQ(o.output.rate, "100/1");  // the nominal rate, not the pictures' average
    EXPECT_EQ(o.complaints, "");
  }
}

// MPEG-TS segments joined where the clock jumps an hour ahead, an hour back (which
// FFmpeg's wrap correction turns into a day ahead) or half a minute back (which it passes
// on as a falling step): the output's times still increase strictly, one frame apart
// across the jump too.
TEST_F(PictureTiming, ClockJumpsJoinUpAfterOneFrame) {
  const std::string at10 = dir.File("at10.ts");
  const std::string at40 = dir.File("at40.ts");
  const std::string at3610 = dir.File("at3610.ts");
  ASSERT_TRUE(RunFfmpeg(Joined(Source("30", "1"), {"-output_ts_offset", "10", at10})));
  ASSERT_TRUE(RunFfmpeg(Joined(Source("30", "1"), {"-output_ts_offset", "40", at40})));
  ASSERT_TRUE(RunFfmpeg(Joined(Source("30", "1"), {"-output_ts_offset", "3610", at3610})));
  const std::vector<std::string> parts[] = {{at10, at3610}, {at3610, at10}, {at40, at10}};
  const auto outcomes = RunAll(
      {"ahead.ts", "back.ts", "back30.ts"},
      [&](size_t i, const std::string& path) {
        const auto r = RunProgram(
            {"sh", "-c", "cat \"$1\" \"$2\" > \"$3\"", "sh", parts[i][0], parts[i][1], path});
        return r.exitCode == 0;
      },
      Options{.sortSource = false});
  const double frame = 1.0 / 30;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    ASSERT_TRUE(o.transcoded);
    ASSERT_EQ(o.source.pts.size(), 60u);
    // The source does jump: its largest step in file order is many seconds.
    double sourceJump = 0;
    for (size_t i = 1; i < o.source.pts.size(); ++i)
      sourceJump = std::max(sourceJump, std::fabs(o.source.pts[i] - o.source.pts[i - 1]));
    EXPECT_GT(sourceJump, 20);
    ASSERT_EQ(o.output.pts.size(), 61u);
    for (size_t i = 1; i < o.output.pts.size(); ++i) {
      const double step = o.output.pts[i] - o.output.pts[i - 1];
      EXPECT_GT(step, 0) << i;
      EXPECT_LE(step, frame + kToleranceMs / 1000) << i;
    }
    EXPECT_EQ(o.complaints, "");
  }
}

}  // namespace
