#include "TranscodeRun.h"

#include <sys/stat.h>

#include <chrono>

#include "BindingFailure.h"

namespace vandrel_cli {
namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

uint64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

}  // namespace

bool SizeUnknown(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

CreatedTranscoder CreateTranscoder() {
  CreatedTranscoder created;
  IVideoTranscoder* raw = nullptr;
  try {
    CreateVandrel(&raw);
  } catch (AVException* failure) {
    const std::unique_ptr<AVException> owned(failure);
    created.exitCode = 1;
    created.error = BindingFailureLine(owned->functionName, owned->modulePath);
    return created;
  }
  created.transcoder.reset(raw);
  if (!raw) {
    created.exitCode = 1;
    created.error = "out of memory creating the transcoder";
  }
  return created;
}

TranscodeRun::TranscodeRun(IVideoTranscoder& transcoder, ProgressDisplay& display,
                           SignalWatcher& signals)
    : transcoder_(transcoder), display_(display), signals_(signals) {}

double TranscodeRun::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void TranscodeRun::StopOnSignal(int signal) {
  display_.Message(SignalName(signal) + " received: stopping and closing the output file");
  // Stop returns once the job has written the trailer and closed the file, or given up
  // on an output that takes nothing; a second signal meanwhile ends the command at once.
  const SignalWatcher::FinalScope final(signals_);
  transcoder_.Stop();
}

RunSummary TranscodeRun::Run(const std::string& output) {
  RunSummary summary;
  summary.output = output;
  start_ = std::chrono::steady_clock::now();
  transcoder_.Start();
  double progress = 0.0;
  while (true) {
    if (const int signal = signals_.Wait(kPollInterval); signal != 0) {
      summary.signal = signal;
      StopOnSignal(signal);
      break;
    }
    if (transcoder_.IsFinished()) break;
    transcoder_.GetProgress(&progress);
    display_.Update(progress, Elapsed());
  }
  // The job may still be writing the trailer when IsFinished turns true; Stop waits for it.
  transcoder_.Stop();
  transcoder_.GetProgress(&progress);
  summary.status = transcoder_.GetStatus();
  summary.elapsedSeconds = Elapsed();
  summary.outputBytes = FileSize(output);
  summary.sizeUnknown = SizeUnknown(output);
  const bool completed = summary.status == 0 && summary.signal == 0;
  display_.Finish(completed ? 1.0 : progress, summary.elapsedSeconds);
  return summary;
}

}  // namespace vandrel_cli
