// One transcode driven through the library's public interface: create the transcoder,
// hand it the paths and settings, start it, poll it, stop it on a signal, and wait until
// its output is closed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <vandrel/Vandrel.h>

#include "ProgressDisplay.h"
#include "RunReport.h"
#include "SignalWatcher.h"

namespace vandrel_cli {

struct TranscoderDeleter {
  void operator()(IVideoTranscoder* transcoder) const { FreeVandrel(transcoder); }
};
using TranscoderPtr = std::unique_ptr<IVideoTranscoder, TranscoderDeleter>;

struct CreatedTranscoder {
  TranscoderPtr transcoder;  // null on failure
  int exitCode = 0;          // 1 when FFmpeg cannot be bound or memory ran out
  std::string error;         // one line, without the program name
};

// CreateVandrel, with its AVException turned into a line that names what is missing.
CreatedTranscoder CreateTranscoder();

// Whether the job's output at `path` is there but not a regular file (a FIFO, a device),
// whose size says nothing of what the job wrote into it.
bool SizeUnknown(const std::string& path);

class TranscodeRun {
 public:
  // All three stay the caller's and must outlive the run.
  TranscodeRun(IVideoTranscoder& transcoder, ProgressDisplay& display, SignalWatcher& signals);

  // Starts the job configured on the transcoder and returns once its output is closed.
  RunSummary Run(const std::string& output);

 private:
  double Elapsed() const;
  void StopOnSignal(int signal);

  IVideoTranscoder& transcoder_;
  ProgressDisplay& display_;
  SignalWatcher& signals_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vandrel_cli
