// `vandrel [options] INPUT OUTPUT`: checks the files, chooses the defaults from the input,
// runs the transcode with progress and reports the result. Returns the exit status.
#pragma once

#include <vandrel/Vandrel.h>

#include "Geometry.h"
#include "Options.h"
#include "RunReport.h"
#include "SourceProbe.h"

namespace vandrel_cli {

int RunTranscodeCommand(const Options& options);

// The command's own coding defaults, where they differ from the library's (which keeps its
// own for hosts built against it): x264's High profile, its 3 B pictures placed where they
// pay (with the dynamic GOP, which also puts key pictures at scene cuts), no peak rate.
inline constexpr int32_t kHighProfile = 2;
inline constexpr int32_t kDefaultBFrames = 3;

// Resolves --start, --end and --duration against the source into `options.resolvedRange`;
// the one line that says why they make no range (an empty one, one past the source's end).
std::optional<std::string> ResolveSourceRange(Options& options, const SourceInfo& source);

// The record handed to SetParams: the library's defaults with the user's choices and the
// defaults chosen from the input (`source` may be null) laid over them.
TranscoderParams BuildParams(const TranscoderParams& defaults, const Options& options,
                             const SourceInfo* source, const Geometry& geometry);

// Shared with the batch of several inputs: the result line of a run ("done: o.mkv, 1.2 MB
// in 00:03", "failed: ..."), a byte count for people, and the seconds between plain
// progress lines (VANDREL_PROGRESS_INTERVAL, 2 by default).
std::string RunResultLine(const RunSummary& summary);
std::string FormatBytes(uint64_t bytes);
double PlainProgressInterval();

// The peak rate of --maxrate auto: the library's default peak (6 Mbit/s) at 1920x1080,
// scaled with the output's pixel count, so that the cap allows the same bits per pixel at
// every size (24 Mbit/s at 3840x2160).
int32_t DefaultPeakBitrate(int32_t libraryPeak, int32_t width, int32_t height);

// Key pictures at most every 10 seconds of source time: the whole pictures that 10 s of
// the source's average rate hold (x264's own 250 at 25 per second, 300 at 30, 599 at
// 59.94), at least 1; 250 when the rate is unknown.
inline constexpr double kMaxKeyFrameSeconds = 10.0;
inline constexpr int32_t kUnknownRateIdrPeriod = 250;
inline constexpr int32_t kMaxIdrPeriod = 100000;  // --idr-period's own limit
int32_t DefaultIdrPeriod(double frameRate);

}  // namespace vandrel_cli
