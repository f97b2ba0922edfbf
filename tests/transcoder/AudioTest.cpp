// Audio carried over by the host extension's "audio" options, end to end with the real
// encoder library: sources made by ffmpeg, outputs read back with ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/NvEncApi.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::ToUtf16;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

constexpr auto kPatience = std::chrono::seconds(120);  // a bound for a hung job only
constexpr double kFrame = 1.0 / 30.0;                  // the sources' picture duration
constexpr double kAudioFrame = 1024.0 / 48000.0;       // one AAC packet of the sources
const char* const kOutputs[] = {"mp4", "mkv", "flv"};  // TranscoderParams::container 0, 1, 2

struct Job {
  std::string audio = "auto";
  std::string streams = "first";
  int64_t bitrate = 0;  // 0: the default
};

// Starts a transcode of `input` into `output` (container 0, 1, 2) at 160 x 112 with the
// audio options of `job`; `during` runs while it goes. Returns the job's status.
template <class During>
int32_t Transcode(CVandrel& vandrel, const std::string& input, const std::string& output,
                  int32_t container, const Job& job, During during) {
  IVandrelExtension& x = vandrel.Extension();
  EXPECT_EQ(x.SetOptionString("audio", job.audio.c_str()), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionString("audio.streams", job.streams.c_str()), VANDREL_EXT_OK);
  if (job.bitrate > 0) {
    EXPECT_EQ(x.SetOptionInt("audio.bitrate", job.bitrate), VANDREL_EXT_OK);
  }
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = container;
  params.width = 160;
  params.height = 112;
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  vandrel.Start();
  during(vandrel);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!vandrel.IsFinished()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  vandrel.Stop();
  return vandrel.GetStatus();
}

int32_t Transcode(const std::string& input, const std::string& output, int32_t container,
                  const Job& job) {
  CVandrel vandrel;
  return Transcode(vandrel, input, output, container, job, [](CVandrel&) {});
}

// A source whose picture flashes white and whose sound beeps 1 kHz at the same instants,
// once a second, for `seconds`, 30 pictures a second, its times starting at 1.3 s.
bool MakeFlashAndBeep(const std::string& path, int seconds, const std::string& audioCodec,
                      const std::vector<std::string>& extra = {}) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "color=black:s=160x120:r=30:d=" + d +
          ",format=yuv420p,geq=lum='if(lt(mod(T\\,1)\\,0.03)\\,235\\,16)':cb=128:cr=128",
      "-f", "lavfi", "-i",
      "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,sin(2*PI*1000*t)\\,0)':s=48000:d=" + d,
      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", audioCodec};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-output_ts_offset", "1.3", path});
  return RunFfmpeg(args);
}

// The start and end of a stream's packets ("v:0", "a:0"), seconds, as ffprobe shows them.
struct Span {
  double start = 1e9;
  double end = -1e9;
  int packets = 0;
};

Span StreamSpan(const std::string& file, const std::string& stream) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                             "packet=pts_time,duration_time", "-of", "csv=p=0", file});
  Span span;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const double pts = std::atof(line.c_str());
    const size_t comma = line.find(',');
    const double duration = comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 1);
    span.start = std::min(span.start, pts);
    span.end = std::max(span.end, pts + duration);
    ++span.packets;
  }
  return span;
}

// Where the pictures turn white (mean luma above 128) and where the sound starts after
// silence, seconds, as ffmpeg's signalstats and silencedetect find them.
struct Marks {
  std::vector<double> flashes;
  std::vector<double> beeps;
};

Marks FindMarks(const std::string& file) {
  Marks marks;
  const auto v = RunProgram({"ffmpeg", "-nostdin", "-v", "info", "-i", file, "-map", "0:v:0",
                             "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                             "-f", "null", "-"});
  std::istringstream lines(v.output);
  double time = 0;
  bool white = false;
  const std::regex ptsTime("pts_time:([-0-9.]+)"), yavg("YAVG=([0-9.]+)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, ptsTime)) {
      time = std::atof(m[1].str().c_str());
    } else if (std::regex_search(line, m, yavg)) {
      const bool now = std::atof(m[1].str().c_str()) > 128;
      if (now && !white) marks.flashes.push_back(time);
      white = now;
    }
  }
  const auto a = RunProgram({"ffmpeg", "-nostdin", "-v", "info", "-i", file, "-map", "0:a:0",
                             "-af", "silencedetect=n=-30dB:d=0.02", "-f", "null", "-"});
  const std::regex silenceEnd("silence_end: ([-0-9.]+)");
  // silencedetect also ends the silence at the end of the sound, which is no beep.
  const Span audio = StreamSpan(file, "a:0");
  for (auto it = std::sregex_iterator(a.output.begin(), a.output.end(), silenceEnd);
       it != std::sregex_iterator(); ++it) {
    const double end = std::atof((*it)[1].str().c_str());
    if (end < audio.end - 0.03) marks.beeps.push_back(end);
  }
  // A beep at the very start shows no silence before it: the audio's first sample is it.
  if (!marks.flashes.empty() && (marks.beeps.empty() || marks.beeps[0] > marks.flashes[0] + 0.5))
    marks.beeps.insert(marks.beeps.begin(), std::max(audio.start, 0.0));
  return marks;
}

TEST(AudioTest, FlashesAndBeepsStayTogetherFromStartToEnd) {
  ScratchDir dir;
  const std::string source = dir.File("sync.mp4");
  ASSERT_TRUE(MakeFlashAndBeep(source, 10, "aac"));
  for (const char* mode : {"copy", "aac"}) {
    for (int32_t container = 0; container < 3; ++container) {
      SCOPED_TRACE(std::string(mode) + " into " + kOutputs[container]);
      const std::string out = dir.File(std::string(mode) + "." + kOutputs[container]);
      ASSERT_EQ(Transcode(source, out, container, Job{mode}), 0);
      const Marks marks = FindMarks(out);
      ASSERT_EQ(marks.flashes.size(), 10u);
      ASSERT_EQ(marks.beeps.size(), 10u);
      for (size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(marks.beeps[i], marks.flashes[i], kFrame) << "mark " << i;
      }
      const Span video = StreamSpan(out, "v:0"), audio = StreamSpan(out, "a:0");
      EXPECT_NEAR(marks.flashes[0], video.start, kFrame);  // the source's 1.3 s are gone
      EXPECT_NEAR(audio.start, video.start, kFrame);
      // The source's sound and pictures both last 10 s; the output's video ends with its
      // last picture once more, a frame later, which the sound does not reach.
      EXPECT_NEAR(audio.end - audio.start, 10.0, kFrame);
      EXPECT_LE(audio.end, video.end + kAudioFrame);
    }
  }
}

}  // namespace
