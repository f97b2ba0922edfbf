#include "TranscodeCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "BindingFailure.h"
#include "ExtensionOptions.h"
#include "FailureLog.h"
#include "OverwriteCheck.h"
#include "PathChecks.h"
#include "PipedProbe.h"
#include "ProgressDisplay.h"
#include "RunReport.h"
#include "SignalWatcher.h"
#include "StreamFates.h"
#include "StagedOutput.h"
#include "StreamRoutes.h"
#include "TranscodeRun.h"

namespace vandrel_cli {
namespace {

constexpr double kDefaultPlainInterval = 2.0;
const char* const kContainerNames[] = {"MP4", "Matroska", "FLV"};
const char* const kProfileNames[] = {"Baseline", "Main", "High"};
const char* const kSoftwareEncoderName = "libx264 (software)";

// One line for people on standard error.
void Say(const std::string& line) { std::fprintf(stderr, "vandrel: %s\n", line.c_str()); }

EarlyExit UsageError(const Options& o, const std::string& message) {
  return EarlyExit{2, std::nullopt, "bad command line", message, o.output};
}

EarlyExit PathExit(const Options& o, const PathProblem& problem) {
  if (problem.exitCode == 3 || problem.aboutInput) {
    return StageFailure(problem.exitCode, problem.message, o.output);
  }
  return UsageError(o, problem.message);
}

EarlyExit ExtensionExit(const Options& o, const ExtensionProblem& problem) {
  if (problem.badValue) return UsageError(o, problem.message);
  return EarlyExit{1, std::nullopt, "library unusable", problem.message, o.output};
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

// Why the library has no encoder: its encoder library is missing or incomplete (the line
// names it and the symbol or the loader's reason), or that library offers none.
std::string NoEncoderLine() {
  const std::string unbound = EncoderLibraryProblem();
  return "no usable H.264 encoder" + (unbound.empty() ? std::string() : " (" + unbound + ")");
}

// The encoder the library will run: the fastest NVIDIA adapter when it found one, else
// the software encoder (the library names an adapter only when its score is above 0).
std::string EncoderName(IVideoTranscoder& transcoder) {
  if (!IsCUDAAvailable()) return NoEncoderLine();
  CUDAInfo info{};
  if (GetCUDAInfo(&transcoder, &info)) {
    info.name[sizeof info.name - 1] = '\0';
    if (info.name[0] != '\0') return std::string(info.name) + " (NVENC)";
  }
  return kSoftwareEncoderName;
}

// What the output does about the source's orientation and tone curve, as ", ..." parts.
std::string Presentation(const SourceInfo& source) {
  std::string text;
  if (!source.turn.empty()) text += ", " + source.turn;
  if (!source.toneCurve.empty()) {
    text += ", " + source.toneCurve + " tone values kept";
    if (source.bitDepth > 8) text += ", 8-bit";
  }
  return text;
}

// What the user typed for INPUT and OUTPUT.
const std::string& InputName(const Options& o) { return o.inputName.empty() ? o.input : o.inputName; }
const std::string& OutputName(const Options& o) {
  return o.outputName.empty() ? o.output : o.outputName;
}

// Quality 0 is lossless with x264, which codes it in the profile that allows it (NVENC
// takes it as its best constant quality instead).
bool Lossless(const Options& o, const TranscoderParams& p, const std::string& encoder) {
  return p.avgBitrate == 0 && o.quality == 0 && encoder.rfind(kSoftwareEncoderName, 0) == 0;
}

std::string Describe(const Options& o, const TranscoderParams& p, const Geometry& g,
                     const std::string& encoder, const SourceInfo& source) {
  const std::string profile =
      Lossless(o, p, encoder) ? "High 4:4:4 Predictive" : kProfileNames[std::clamp(p.profile, 0, 2)];
  std::string text = InputName(o) + " -> " + OutputName(o) + ": " + kContainerNames[p.container] +
                     ", H.264 " + profile + " by " + encoder + ", " + std::to_string(p.width) +
                     "x" + std::to_string(p.height) + " (" + std::to_string(g.displayAspect.num) +
                     ":" + std::to_string(g.displayAspect.den) + ")";
  if (p.avgBitrate > 0) text += ", " + Megabits(p.avgBitrate);
  else if (Lossless(o, p, encoder)) text += ", lossless (quality 0)";
  else if (o.quality) text += ", quality " + std::to_string(*o.quality);
  if (o.preset) text += ", preset " + *o.preset;
  if (o.tune) text += ", tune " + *o.tune;
  return text + (p.peakBitrate > 0 ? ", max " + Megabits(p.peakBitrate) : ", no peak cap") +
         Presentation(source);
}

// What becomes of each stream of the input, one line each.
void SayStreams(const Options& o, const SourceInfo& source, int32_t container) {
  for (const std::string& line : StreamFates(source.streams, o, container, source.streamIndex)) {
    Say(line);
  }
}

std::string HumanBytes(uint64_t bytes) {
  char text[32];
  if (bytes >= 1000000) std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  else if (bytes >= 1000) std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
  else std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

std::string ResultLine(const RunSummary& s) {
  if (s.status != 0) {
    // A failure while stopping: most often an output that took nothing and was given up.
    const std::string stopping = s.signal != 0 ? ", stopping on " + SignalName(s.signal) : "";
    // An input that opened but gave no picture: its cause says so in place of the meaning.
    const std::string why = s.status == 2 && !s.cause.empty() ? s.cause
                            : s.cause.empty() ? StatusMeaning(s.status)
                                              : StatusMeaning(s.status) + ": " + s.cause;
    return "failed: " + why + " (status " + std::to_string(s.status) + ")" + stopping;
  }
  if (s.signal != 0) {
    const std::string stopped = "stopped by " + SignalName(s.signal) + " after " +
                                FormatClock(s.elapsedSeconds) + "; ";
    // What went into a FIFO is its reader's; the command cannot tell how much.
    if (s.sizeUnknown) return stopped + s.output + " is not a regular file: what reached it ends there";
    if (s.outputBytes == 0) return stopped + "no output was written";
    return stopped + s.output + " (" + HumanBytes(s.outputBytes) +
           ") is closed and plays up to that point";
  }
  const std::string size = s.sizeUnknown ? "not a regular file" : HumanBytes(s.outputBytes);
  return "done: " + (s.output == "-" ? std::string("standard output") : s.output) + ", " + size +
         " in " + FormatClock(s.elapsedSeconds);
}

// Says the result and prints the --json object; returns the exit status, which is not 0
// when the object could not be written.
int PrintSummary(const Options& o, const RunSummary& s) {
  if (s.status != 0) Say(s.message + (o.verbosity == 0 ? "; run with -v for details" : ""));
  else if (!o.quiet) Say(s.message);
  const int exitCode = ExitCodeFor(s);
  return o.json ? PrintJsonReport(JsonSummary(s), exitCode) : exitCode;
}

// The length of what the job transcodes, 0 when unknown.
double RangeSeconds(const std::optional<ResolvedRange>& range, const SourceInfo& source) {
  if (!range) return source.durationSeconds;
  const ResolvedRange& r = *range;
  const double start = static_cast<double>(r.startUs) / 1e6;
  double end = source.durationSeconds;
  if (r.endUs >= 0) end = end > 0.0 ? std::min(end, r.endUs / 1e6) : r.endUs / 1e6;
  return end > start ? end - start : 0.0;
}

std::string RangeLine(const ResolvedRange& r, const SourceInfo& source) {
  const double start = static_cast<double>(r.startUs) / 1e6;
  std::string line = "range " + FormatSeconds(start) + " to " +
                     (r.endUs >= 0 ? FormatSeconds(r.endUs / 1e6) : std::string("the end"));
  const double length = RangeSeconds(r, source);
  if (length > 0.0) line += " (" + FormatSeconds(length) + ")";
  if (source.durationSeconds > 0.0) line += " of " + FormatSeconds(source.durationSeconds);
  return line;
}

}  // namespace

std::optional<std::string> ResolveSourceRange(Options& o, const SourceInfo& source) {
  if (!o.range.Given()) return std::nullopt;
  auto resolved = ResolveRange(o.range, source.frameRate, source.durationSeconds);
  if (const auto* problem = std::get_if<std::string>(&resolved)) return *problem;
  o.resolvedRange = std::get<ResolvedRange>(resolved);
  return std::nullopt;
}

int32_t DefaultPeakBitrate(int32_t libraryPeak, int32_t width, int32_t height) {
  constexpr double kReferencePixels = 1920.0 * 1080.0;
  const double scaled = libraryPeak * (static_cast<double>(width) * height / kReferencePixels);
  // Rounded to kbit/s, and at least 1 kbit/s so that the cap never becomes "none".
  const double rounded = std::max(1.0, std::round(scaled / 1000.0)) * 1000.0;
  return static_cast<int32_t>(std::min(rounded, static_cast<double>(INT32_MAX)));
}

int32_t DefaultIdrPeriod(double frameRate) {
  if (!(frameRate > 0.0)) return kUnknownRateIdrPeriod;
  const double pictures = std::floor(kMaxKeyFrameSeconds * frameRate + 1e-9);
  return static_cast<int32_t>(std::clamp(pictures, 1.0, static_cast<double>(kMaxIdrPeriod)));
}

TranscoderParams BuildParams(const TranscoderParams& defaults, const Options& o,
                             const SourceInfo* source, const Geometry& g) {
  TranscoderParams p = defaults;
  p.container = o.container ? *o.container : ContainerForPath(o.output).value_or(0);
  p.profile = o.profile.value_or(kHighProfile);
  p.streamIndex = source ? source->streamIndex : o.stream.value_or(p.streamIndex);
  p.width = g.output.width;
  p.height = g.output.height;
  p.aspectX = g.aspectFactor.num;
  p.aspectY = g.aspectFactor.den;
  p.bFrames = o.bFrames.value_or(kDefaultBFrames);
  p.deinterlace = o.noDeinterlace ? 0 : 1;
  p.deblockMode = o.deblock.value_or(p.deblockMode);
  p.dynamicGop = o.fixedGop ? 0 : 1;
  p.idrPeriod = o.idrPeriod.value_or(DefaultIdrPeriod(source ? source->frameRate : 0.0));
  p.avgBitrate = o.bitrate.value_or(p.avgBitrate);
  if (o.maxrate == kAutoMaxrate) {
    // A user who asks for an average above the sized peak means the average.
    p.peakBitrate = std::max(DefaultPeakBitrate(p.peakBitrate, p.width, p.height), p.avgBitrate);
  } else {
    p.peakBitrate = o.maxrate.value_or(0);
  }
  p.padTop = g.pads.top;
  p.padBottom = g.pads.bottom;
  p.padLeft = g.pads.left;
  p.padRight = g.pads.right;
  return p;
}

namespace {

EarlyExit CommitExit(const Options& o, const StagedOutput::Failure& failure) {
  if (failure.outputAppeared) {
    return EarlyExit{2, std::nullopt, "output exists", failure.message, o.output};
  }
  return StageFailure(3, "output could not be set up: " + failure.message, o.output);
}

// Puts the job's file in place of the output when it deserves it: a finished job's, or a
// stopped job's that wrote something; otherwise an existing output stays as it was.
int Conclude(const Options& o, RunSummary summary, StagedOutput& staged) {
  summary.output = OutputName(o);
  if (summary.status == 0 &&
      (summary.signal == 0 || summary.outputBytes > 0 || summary.sizeUnknown)) {
    if (const auto failure = staged.Commit()) {
      return ReportEarlyExit(CommitExit(o, *failure), o.json);
    }
  } else {
    summary.outputBytes = 0;
  }
  summary.message = ResultLine(summary);
  return PrintSummary(o, summary);
}

// Passes the rest of the job's output on to standard output, and takes its size from what
// went out. A standard output that failed fails the run (as a full disk does).
void ConcludeStandardOutput(StreamRoutes& routes, SignalWatcher& signals, RunSummary& summary) {
  const bool deserved = summary.status == 0;
  const auto failure = routes.FinishOutput(deserved, [&signals] {
    return signals.Wait(std::chrono::milliseconds(50)) != 0;
  });
  summary.outputBytes = routes.OutputBytes();
  summary.sizeUnknown = false;  // counted as it went out
  if (failure && summary.status == 0) {
    Say(*failure);
    summary.status = 6;
  }
}

int Transcode(const Options& o, const SourceInfo& source, const Geometry& geometry,
              StagedOutput& staged, StreamRoutes& routes) {
  SignalWatcher signals;  // before the transcoder: its threads inherit the blocked signals
  SignalWatcher::RemoveOnFinal(staged.temporary() ? staged.path() : "");
  CreatedTranscoder created = CreateTranscoder();
  if (!created.transcoder) {
    return ReportEarlyExit(
        EarlyExit{created.exitCode, std::nullopt, "library unusable", created.error, o.output},
        o.json);
  }
  IVideoTranscoder& transcoder = *created.transcoder;
  if (const auto problem = ApplyExtensionOptions(transcoder, o)) {
    return ReportEarlyExit(ExtensionExit(o, *problem), o.json);
  }

  TranscoderParams defaults{};
  transcoder.GetDefaultParams(&defaults);
  const TranscoderParams params = BuildParams(defaults, o, &source, geometry);
  transcoder.SetParams(&params);
  transcoder.SetInputFile(ToUtf16(o.input).value_or(u"").c_str());
  transcoder.SetOutputFile(ToUtf16(staged.path()).value_or(u"").c_str());

  const ProgressMode mode = ChooseProgressMode(stderr, o.quiet);
  if (mode != ProgressMode::Off) {
    Say(Describe(o, params, geometry, EncoderName(transcoder), source));
    SayStreams(o, source, params.container);
  }
  if (mode != ProgressMode::Off && o.resolvedRange) Say(RangeLine(*o.resolvedRange, source));
  const double totalFrames = RangeSeconds(o.resolvedRange, source) * source.frameRate;
  ProgressDisplay display(stderr, mode, PlainInterval(), totalFrames);
  PipedInput* const piped = routes.piped();
  if (piped) {
    display.ShowBytesRead([piped] { return piped->BytesRead(); });
    if (!piped->Start()) {
      return ReportEarlyExit(StageFailure(2, "cannot read the input", o.output), o.json);
    }
  }
  if (!routes.StartOutput()) {
    return ReportEarlyExit(StageFailure(3, "output could not be set up", o.output), o.json);
  }
  const FailureLog failures;
  RunSummary summary = TranscodeRun(transcoder, display, signals).Run(staged.path());
  if (summary.status == 2) summary.cause = failures.NoPictureReason(o.input, InputName(o));
  // Without an encoder the output cannot be set up (status 3), and the reason is not the
  // output's.
  if (summary.status == 3 && !IsCUDAAvailable()) summary.cause = NoEncoderLine();
  if (routes.standardOutput()) ConcludeStandardOutput(routes, signals, summary);
  const std::string written = routes.standardOutput() ? routes.WrittenPath() : staged.path();
  if (o.json && summary.outputBytes > 0) {
    for (const StreamNote& s : ListStreams(transcoder, written)) {
      summary.streams.push_back(RunSummary::Stream{s.index, s.kind, s.codec, s.language});
    }
  }
  summary.range = o.resolvedRange;
  created.transcoder.reset();
  if (piped) piped->Stop();  // the job is over and reads no more
  return Conclude(o, summary, staged);
}

}  // namespace

int RunTranscodeCommand(const Options& given) {
  Options o = given;
  StreamRoutes routes;
  if (const auto refusal = routes.Route(o)) return ReportEarlyExit(*refusal, o.json);
  if (const auto problem = CheckPaths(o.input, o.output)) {
    return ReportEarlyExit(PathExit(o, *problem), o.json);
  }
  if (const auto problem = CheckExtensionOptions(o)) {
    return ReportEarlyExit(ExtensionExit(o, *problem), o.json);
  }
  const ProbeOutcome probe = routes.piped()
                                 ? ProbePipedSource(*routes.piped(), InputName(o), o.stream)
                                 : ProbeSource(o.input, o.stream);
  if (probe.libraryExitCode != 0) {
    return ReportEarlyExit(
        EarlyExit{probe.libraryExitCode, std::nullopt, "library unusable", probe.error, o.output},
        o.json);
  }
  if (!probe.source) return ReportEarlyExit(StageFailure(2, probe.error, o.output), o.json);
  const SourceInfo& source = *probe.source;
  if (source.probed && source.width == 0) {
    return ReportEarlyExit(
        UsageError(o, "stream " + std::to_string(source.streamIndex) + " of " + InputName(o) +
                          " is not a video stream (video streams: " +
                          JoinIndices(source.videoStreams) + ")"),
        o.json);
  }
  const Geometry geometry = ComputeGeometry(o, &source);
  if (geometry.output.width <= 0 || geometry.output.height <= 0) {
    return ReportEarlyExit(UsageError(o, "the output size rounds to nothing; give --size"), o.json);
  }
  if (const auto problem = ResolveSourceRange(o, source)) {
    return ReportEarlyExit(UsageError(o, *problem), o.json);
  }
  if (routes.standardOutput()) {
    StagedOutput inPlace = StagedOutput::InPlace(o.output);
    return Transcode(o, source, geometry, inPlace, routes);
  }
  struct stat existing {};
  const bool existed = lstat(o.output.c_str(), &existing) == 0;
  if (const auto refusal = CheckOverwrite(o)) return ReportEarlyExit(*refusal, o.json);
  StagedOutput::Created staged =
      StagedOutput::Create(o.output, {o.overwrite || existed, o.fragmented});
  if (!staged.output) return ReportEarlyExit(StageFailure(3, staged.error, o.output), o.json);
  if (!staged.note.empty()) Say(staged.note);
  return Transcode(o, source, geometry, *staged.output, routes);
}

std::string RunResultLine(const RunSummary& summary) { return ResultLine(summary); }

std::string FormatBytes(uint64_t bytes) { return HumanBytes(bytes); }

double PlainProgressInterval() { return PlainInterval(); }

}  // namespace vandrel_cli
