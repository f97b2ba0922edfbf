// Where the command reads and writes when INPUT or OUTPUT is `-`, or an input can be read
// only once. The library takes paths of local files only, so the command turns `-` into a
// path itself:
//   - standard input that is a regular file is read as /dev/stdin, probed and opened again
//     like any file; on a pipe (or for a path such as /dev/stdin or a named FIFO that leads
//     to one) it is read once, through a PipedInput whose head the probe describes;
//   - standard output moves to a descriptor of its own, and descriptor 1 becomes standard
//     error, so that nothing the command prints (the --json object included) can mix with
//     the video. The video goes out through that descriptor itself, never through a reopened
//     /proc/self/fd path (which would truncate a file and write from its start): a regular
//     file gets the finished video appended at its offset (AppendedOutput), anything else
//     gets it as the library writes it (OutputRelay).
// /dev/stdout (and /dev/fd/1, /proc/self/fd/1) as OUTPUT is standard output, as `-` is. An
// MP4 whose index needs seeking is refused for an output that cannot seek.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "AppendedOutput.h"
#include "Options.h"
#include "OutputRelay.h"
#include "PipedInput.h"
#include "RunReport.h"

namespace vandrel_cli {

class StreamRoutes {
 public:
  StreamRoutes() = default;
  ~StreamRoutes() = default;
  StreamRoutes(const StreamRoutes&) = delete;
  StreamRoutes& operator=(const StreamRoutes&) = delete;

  // Sets o.input and o.output to the paths the library will use, and o.inputName and
  // o.outputName to what the user typed when those differ. An early exit when a standard
  // stream cannot serve (a terminal, a closed descriptor, MP4 to a pipe).
  std::optional<EarlyExit> Route(Options& o);
  // The input's part of Route alone, for an input of a batch (whose output is a file in a
  // folder): an input that can be read only once becomes a PipedInput. Opening a named
  // FIFO waits for its writer.
  std::optional<EarlyExit> RouteInput(Options& o);

  // The input read once, or null.
  PipedInput* piped() const { return piped_.get(); }
  // Whether the output is standard output (written in place, never asked about).
  bool standardOutput() const { return relay_ || appended_; }

  // Starts passing the library's output on to standard output; false when it could not.
  bool StartOutput();
  // Once the library has closed its output: passes the rest on (`deliver`: the job's result
  // deserves it; a stopped job's too), asking `stopRequested` while standard output is slow.
  // The reason when standard output failed, else nullopt.
  std::optional<std::string> FinishOutput(bool deliver, const std::function<bool()>& stopRequested);
  // Bytes that reached standard output.
  uint64_t OutputBytes() const;
  // A file holding the start of what reached standard output, for a look at its streams.
  std::string WrittenPath() const;

 private:
  std::optional<EarlyExit> RouteOutput(Options& o);

  std::unique_ptr<PipedInput> piped_;
  std::unique_ptr<OutputRelay> relay_;        // standard output that is not a regular file
  std::unique_ptr<AppendedOutput> appended_;  // standard output that is a regular file
};

// Whether `path` leads to a pipe (named or not) or a socket: what can be read only once.
bool ReadsOnce(const std::string& path);

}  // namespace vandrel_cli
