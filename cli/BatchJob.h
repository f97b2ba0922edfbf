// One input of a batch (`vandrel IN... -o DIR`): checked, described and started like the
// single transcode, but driven by the batch's loop, which polls several at once, and
// ending in a result row instead of lines of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "FailureLog.h"
#include "Options.h"
#include "RunReport.h"
#include "StagedOutput.h"
#include "StreamRoutes.h"
#include "TranscodeRun.h"

namespace vandrel_cli {

struct BatchResult {
  std::string input;
  std::string output;
  int exitCode = 0;
  std::string result;  // "done", "failed: output could not be written", ...
  std::string line;    // the result line for people
  std::string json;    // the --json object of this input
  double seconds = 0.0;
  uint64_t bytes = 0;  // of the output in place, 0 when there is none
};

class BatchJob {
 public:
  // `options` as for one transcode, with `input` and `output` set.
  explicit BatchJob(Options options);

  // Checks the files, describes the input and sets up the transcoder; an input that can be
  // read only once (a named FIFO) is opened once, read through a PipedInput, and its first
  // bytes described. May wait (a FIFO's open waits for its writer), and starts no thread.
  // False when it ended before a job ran; Finish then gives the reason.
  bool Prepare();
  // After a Prepare that succeeded: starts the job, the start running inside `underShare`
  // (which narrows the CPUs the job's threads get).
  void Start(const std::function<void(const std::function<void()>&)>& underShare);
  // The job's temporary output file, "" when it has none.
  std::string TemporaryPath() const;
  bool Finished();
  double Progress();
  // Waits for the job (stopping it first when `signal` is not 0), puts its output in place
  // when it deserves it, and gives the result, with the library's reason from `failures`
  // for an input without a picture. Once.
  BatchResult Finish(int signal, const FailureLog& failures);

 private:
  std::optional<EarlyExit> Check();
  BatchResult Early(const EarlyExit& exit) const;

  const std::string& InputName() const { return o_.inputName.empty() ? o_.input : o_.inputName; }

  Options o_;
  StreamRoutes routes_;  // the input read once, when it must be
  CreatedTranscoder created_;
  std::optional<StagedOutput> staged_;
  std::optional<EarlyExit> early_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace vandrel_cli
