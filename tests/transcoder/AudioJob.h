// A transcode with the host extension's audio and range options, for the audio tests, and
// where the streams of its output start and end as ffprobe shows them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

namespace audio_job {

constexpr auto kPatience = std::chrono::seconds(120);  // a bound for a hung job only

struct Job {
  std::string audio = "auto";
  std::string streams = "first";
  int64_t bitrate = 0;  // 0: the default
  int64_t startUs = 0;  // the range of the source, microseconds; -1: up to its end
  int64_t endUs = -1;
};

// Starts a transcode of `input` into `output` (container 0 MP4, 1 Matroska, 2 FLV) at
// 160 x 112 with the audio and range options of `job`; `during` runs while it goes. Returns the
// job's status, -1 when it did not end within kPatience.
template <class During>
int32_t Transcode(CVandrel& vandrel, const std::string& input, const std::string& output,
                  int32_t container, const Job& job, During during) {
  IVandrelExtension& x = vandrel.Extension();
  EXPECT_EQ(x.SetOptionString("audio", job.audio.c_str()), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionString("audio.streams", job.streams.c_str()), VANDREL_EXT_OK);
  if (job.bitrate > 0) {
    EXPECT_EQ(x.SetOptionInt("audio.bitrate", job.bitrate), VANDREL_EXT_OK);
  }
  EXPECT_EQ(x.SetOptionInt("range.start", job.startUs), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionInt("range.end", job.endUs), VANDREL_EXT_OK);
  TranscoderParams params{};
  vandrel.GetDefaultParams(&params);
  params.container = container;
  params.width = 160;
  params.height = 112;
  vandrel.SetParams(&params);
  vandrel.SetInputFile(clip_support::ToUtf16(input).c_str());
  vandrel.SetOutputFile(clip_support::ToUtf16(output).c_str());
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

inline int32_t Transcode(const std::string& input, const std::string& output, int32_t container,
                         const Job& job) {
  CVandrel vandrel;
  return Transcode(vandrel, input, output, container, job, [](CVandrel&) {});
}

// The start and end of a stream's packets ("v:0", "a:0"), seconds, as ffprobe shows them.
struct Span {
  double start = 1e9;
  double end = -1e9;
  int packets = 0;
};

inline Span StreamSpan(const std::string& file, const std::string& stream) {
  const auto r = testing_support::RunProgram(
      {"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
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

}  // namespace audio_job
