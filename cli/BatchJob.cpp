/*
 * Takes one input from its checks to a result row. Prepare runs the checks and sets up the
 * transcoder, Start launches it, Finished and Progress are polled, and Finish stops it, puts the
 * output in place and builds the row. early_ links these steps: once it is set there may be no
 * transcoder to ask, so the later methods test it first and Finish merely reports it.
 */
#include "BatchJob.h"

#include <sys/stat.h>

#include "ExtensionOptions.h"
#include "Geometry.h"
#include "OverwriteCheck.h"
#include "PathChecks.h"
#include "PipedProbe.h"
#include "SourceProbe.h"
#include "TranscodeCommand.h"

namespace vandrel_cli {
namespace {

// Gives 0 both for an empty file and for one that cannot be examined.
uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

BatchJob::BatchJob(Options options) : o_(std::move(options)) {}

std::optional<EarlyExit> BatchJob::Check() {
  // Routing comes first because the probe below depends on piped(): an input that can be read only
  // once must be described through the same PipedInput that later feeds the job.
  if (auto refusal = routes_.RouteInput(o_)) return refusal;
  if (const auto problem = CheckPaths(o_.input, o_.output)) {
    if (problem->exitCode == 3 || problem->aboutInput) {
      return StageFailure(problem->exitCode, problem->message, o_.output);
    }
    // The table names the input; its result says why that one input cannot run.
    const char* meaning =
        problem->outputIsInput ? "output would be the input itself" : "bad command line";
    return EarlyExit{2, std::nullopt, meaning, problem->message, o_.output};
  }
  const ProbeOutcome probe = routes_.piped()
                                 ? ProbePipedSource(*routes_.piped(), InputName(), o_.stream)
                                 : ProbeSource(o_.input, o_.stream);
  if (probe.libraryExitCode != 0) {
    return EarlyExit{probe.libraryExitCode, std::nullopt, "library unusable", probe.error,
                     o_.output};
  }
  if (!probe.source) return StageFailure(2, probe.error, o_.output);
  if (probe.source->width == 0) {
    return StageFailure(2, "stream " + std::to_string(probe.source->streamIndex) + " of " +
                               InputName() + " is not a video stream", o_.output);
  }
  if (const auto problem = ResolveSourceRange(o_, *probe.source)) {
    return EarlyExit{2, std::nullopt, "bad command line", *problem, o_.output};
  }
  const Geometry geometry = ComputeGeometry(o_, &*probe.source);
  if (geometry.output.width <= 0 || geometry.output.height <= 0) {
    return EarlyExit{2, std::nullopt, "bad command line", "the output size rounds to nothing",
                     o_.output};
  }
  // lstat looks at the link itself, so a symlink whose target is gone still counts as existing. A
  // file that was here before CheckOverwrite let the job go on is treated like --overwrite when
  // staging; one that turns up later is not, and Finish reports that case as "output exists".
  struct stat existing {};
  const bool existed = lstat(o_.output.c_str(), &existing) == 0;
  if (auto refusal = CheckOverwrite(o_)) return refusal;
  StagedOutput::Created staged =
      StagedOutput::Create(o_.output, {o_.overwrite || existed, o_.fragmented});
  if (!staged.output) return StageFailure(3, staged.error, o_.output);
  staged_.emplace(std::move(*staged.output));
  created_ = CreateTranscoder();
  if (!created_.transcoder) {
    return EarlyExit{created_.exitCode, std::nullopt, "library unusable", created_.error,
                     o_.output};
  }
  IVideoTranscoder& transcoder = *created_.transcoder;
  if (const auto problem = ApplyExtensionOptions(transcoder, o_)) {
    return problem->badValue
               ? EarlyExit{2, std::nullopt, "bad command line", problem->message, o_.output}
               : EarlyExit{1, std::nullopt, "library unusable", problem->message, o_.output};
  }
  TranscoderParams defaults{};
  transcoder.GetDefaultParams(&defaults);
  const TranscoderParams params = BuildParams(defaults, o_, &*probe.source, geometry);
  transcoder.SetParams(&params);
  transcoder.SetInputFile(ToUtf16(o_.input).value_or(u"").c_str());
  // The transcoder is given the staged path, never o_.output, so the final name is untouched until
  // Finish commits.
  transcoder.SetOutputFile(ToUtf16(staged_->path()).value_or(u"").c_str());
  return std::nullopt;
}

// The clock starts before the checks, so the elapsed time includes any wait for a FIFO's writer.
bool BatchJob::Prepare() {
  start_ = std::chrono::steady_clock::now();
  early_ = Check();
  return !early_;
}

void BatchJob::Start(const std::function<void(const std::function<void()>&)>& underShare) {
  if (early_) return;
  PipedInput* const piped = routes_.piped();
  // A failure here is stored in early_, so the batch loop sees the job as finished and collects
  // the reason through Finish. The piped input starts outside underShare; only the transcoder's
  // start runs with the narrowed CPU set.
  if (piped && !piped->Start()) {
    early_ = StageFailure(2, "cannot read the input", o_.output);
    return;
  }
  underShare([this] { created_.transcoder->Start(); });
}

std::string BatchJob::TemporaryPath() const {
  return staged_ && staged_->temporary() ? staged_->path() : std::string();
}

// An early exit counts as finished, which lets the loop collect the job at its next poll and keeps
// it from asking a transcoder that may not exist.
bool BatchJob::Finished() { return early_ || created_.transcoder->IsFinished(); }

double BatchJob::Progress() {
  double progress = 0.0;
  if (!early_) created_.transcoder->GetProgress(&progress);
  return progress;
}

// Seconds and bytes keep their default of 0, which the table prints as "-".
BatchResult BatchJob::Early(const EarlyExit& exit) const {
  const std::string why = exit.status ? StatusMeaning(*exit.status) : exit.meaning;
  return BatchResult{InputName(), o_.output, exit.exitCode, "failed: " + why, exit.message,
                     JsonSummary(exit)};
}

// The order matters: Stop comes before the status and size are read, so that both are final, and
// the transcoder is destroyed before the piped input is stopped and the output committed.
BatchResult BatchJob::Finish(int signal, const FailureLog& failures) {
  if (early_) return Early(*early_);
  // Stop waits for the trailer, also of a job that has just finished.
  created_.transcoder->Stop();
  RunSummary summary;
  summary.output = o_.output;
  summary.signal = signal;
  summary.status = created_.transcoder->GetStatus();
  if (summary.status == 2) summary.cause = failures.NoPictureReason(o_.input, InputName());
  summary.elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  summary.outputBytes = FileSize(staged_->path());
  summary.sizeUnknown = SizeUnknown(staged_->path());
  created_.transcoder.reset();
  if (PipedInput* const piped = routes_.piped()) piped->Stop();  // the job reads no more
  // A signal does not discard the work: a job stopped with status 0 and 5000 bytes written is
  // committed, while one stopped with 0 bytes of a known size is not. Without a signal, status 0
  // is enough.
  if (summary.status == 0 &&
      (summary.signal == 0 || summary.outputBytes > 0 || summary.sizeUnknown)) {
    if (const auto failure = staged_->Commit()) {
      if (failure->outputAppeared) {
        return Early(EarlyExit{2, std::nullopt, "output exists", failure->message, o_.output});
      }
      return Early(StageFailure(3, "output could not be set up: " + failure->message, o_.output));
    }
  } else {
    summary.outputBytes = 0;
  }
  summary.message = RunResultLine(summary);
  const std::string failure = summary.status == 2 && !summary.cause.empty()
                                  ? FailureLog::Brief(summary.cause, InputName())
                                  : StatusMeaning(summary.status);
  // A failure outranks the signal, so a job that broke while being stopped reads "failed", not
  // "stopped by".
  const std::string result = summary.status != 0 ? "failed: " + failure
                             : signal != 0        ? "stopped by " + SignalName(signal)
                                                  : "done";
  return BatchResult{InputName(), o_.output, ExitCodeFor(summary), result,
                     summary.message, JsonSummary(summary), summary.elapsedSeconds,
                     summary.outputBytes};
}

}  // namespace vandrel_cli
