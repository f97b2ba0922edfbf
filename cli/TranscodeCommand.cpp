#include "TranscodeCommand.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "PathChecks.h"
#include "ProgressDisplay.h"
#include "RunReport.h"
#include "SignalWatcher.h"
#include "TranscodeRun.h"

namespace vandrel_cli {
namespace {

constexpr double kDefaultPlainInterval = 2.0;
const char* const kContainerNames[] = {"MP4", "Matroska", "FLV"};
const char* const kProfileNames[] = {"Baseline", "Main", "High"};

// One line for people on standard error.
void Say(const std::string& line) { std::fprintf(stderr, "vandrel: %s\n", line.c_str()); }

int Fail(int code, const std::string& line) {
  Say(line);
  return code;
}

double PlainInterval() {
  const char* text = std::getenv("VANDREL_PROGRESS_INTERVAL");
  if (!text || !*text) return kDefaultPlainInterval;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return (end && *end == '\0' && value > 0.0) ? value : kDefaultPlainInterval;
}

std::string JoinIndices(const std::vector<int32_t>& indices) {
  std::string text;
  for (const int32_t i : indices) text += (text.empty() ? "" : ", ") + std::to_string(i);
  return text;
}

std::string Megabits(int32_t bits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g Mbit/s", bits / 1e6);
  return text;
}

std::string Describe(const Options& o, const TranscoderParams& p, const Geometry& g) {
  std::string text = o.input + " -> " + o.output + ": " + kContainerNames[p.container] +
                     ", H.264 " + kProfileNames[std::clamp(p.profile, 0, 2)] + ", " +
                     std::to_string(p.width) + "x" + std::to_string(p.height) + " (" +
                     std::to_string(g.displayAspect.num) + ":" +
                     std::to_string(g.displayAspect.den) + "), stream " +
                     std::to_string(p.streamIndex);
  if (p.avgBitrate > 0) text += ", " + Megabits(p.avgBitrate);
  return text + ", max " + Megabits(p.peakBitrate);
}

std::string HumanBytes(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000) std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else if (bytes >= 1000) std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  else std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

void PrintSummary(const Options& o, const RunSummary& s) {
  if (s.status != 0) {
    Say("failed: " + StatusMeaning(s.status) + " (status " + std::to_string(s.status) + ")" +
        (o.verbosity == 0 ? "; run with -v for details" : ""));
  } else if (!o.quiet && s.signal != 0) {
    const std::string stopped = "stopped by " + SignalName(s.signal) + " after " +
                                FormatClock(s.elapsedSeconds) + "; ";
    if (s.outputBytes == 0) Say(stopped + "no output was written");
    else Say(stopped + s.output + " (" + HumanBytes(s.outputBytes) + ") is closed and plays up to that point");
  } else if (!o.quiet) {
    Say("done: " + s.output + ", " + HumanBytes(s.outputBytes) + " in " +
        FormatClock(s.elapsedSeconds));
  }
  if (o.json) {
    std::printf("%s\n", JsonSummary(s).c_str());
    std::fflush(stdout);
  }
}

}  // namespace

TranscoderParams BuildParams(const TranscoderParams& defaults, const Options& o,
                             const SourceInfo* source, const Geometry& g) {
  TranscoderParams p = defaults;
  p.container = o.container ? *o.container : ContainerForPath(o.output).value_or(0);
  p.profile = o.profile.value_or(p.profile);
  p.streamIndex = source ? source->streamIndex : o.stream.value_or(p.streamIndex);
  p.width = g.output.width;
  p.height = g.output.height;
  p.aspectX = g.aspectFactor.num;
  p.aspectY = g.aspectFactor.den;
  p.bFrames = o.bFrames.value_or(p.bFrames);
  p.deinterlace = o.noDeinterlace ? 0 : 1;
  p.deblockMode = o.deblock.value_or(p.deblockMode);
  p.dynamicGop = o.dynamicGop ? 1 : 0;
  p.idrPeriod = o.idrPeriod.value_or(p.idrPeriod);
  p.avgBitrate = o.bitrate.value_or(p.avgBitrate);
  // A user who asks for an average above the default peak means the average.
  p.peakBitrate = o.maxrate.value_or(std::max(p.peakBitrate, p.avgBitrate));
  p.padTop = g.pads.top;
  p.padBottom = g.pads.bottom;
  p.padLeft = g.pads.left;
  p.padRight = g.pads.right;
  return p;
}

int RunTranscodeCommand(const Options& o) {
  if (const auto problem = CheckPaths(o.input, o.output)) {
    return Fail(problem->exitCode, problem->message);
  }
  const std::optional<SourceInfo> source = ProbeSource(o.input, o.stream);
  if (source && source->width == 0) {
    return Fail(2, "stream " + std::to_string(source->streamIndex) + " of " + o.input +
                       " is not a video stream (video streams: " +
                       JoinIndices(source->videoStreams) + ")");
  }
  const Geometry geometry = ComputeGeometry(o, source ? &*source : nullptr);
  if (geometry.output.width <= 0 || geometry.output.height <= 0) {
    return Fail(2, "the output size rounds to nothing; give --size");
  }

  SignalWatcher signals;  // before the transcoder: its threads inherit the blocked signals
  CreatedTranscoder created = CreateTranscoder();
  if (!created.transcoder) return Fail(created.exitCode, created.error);
  IVideoTranscoder& transcoder = *created.transcoder;

  TranscoderParams defaults{};
  transcoder.GetDefaultParams(&defaults);
  const TranscoderParams params = BuildParams(defaults, o, source ? &*source : nullptr, geometry);
  transcoder.SetParams(&params);
  transcoder.SetInputFile(ToUtf16(o.input).value_or(u"").c_str());
  transcoder.SetOutputFile(ToUtf16(o.output).value_or(u"").c_str());

  const ProgressMode mode = ChooseProgressMode(stderr, o.quiet);
  if (mode != ProgressMode::Off) Say(Describe(o, params, geometry));
  const double totalFrames = source ? source->durationSeconds * source->frameRate : 0.0;
  ProgressDisplay display(stderr, mode, PlainInterval(), totalFrames);
  const RunSummary summary = TranscodeRun(transcoder, display, signals).Run(o.output);
  created.transcoder.reset();
  PrintSummary(o, summary);
  return ExitCodeFor(summary);
}

}  // namespace vandrel_cli
