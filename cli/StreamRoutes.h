// Where the command reads and writes when INPUT or OUTPUT is `-`, or an input can be read
// only once. The library takes paths of local files only, so the command turns `-` into a
// path itself:
//   - standard input that is a regular file is read as /dev/stdin, probed and opened again
//     like any file; on a pipe (or for a path such as /dev/stdin that leads to one) it is
//     read once, through a PipedInput whose head the probe describes;
//   - standard output moves to a descriptor of its own ("/proc/self/fd/N") that the library
//     writes in place, and descriptor 1 becomes standard error, so that nothing the command
//     prints (the --json object included) can mix with the video.
// An MP4 whose index needs seeking is refused for an output that cannot seek.
#pragma once

#include <memory>
#include <optional>

#include "Options.h"
#include "PipedInput.h"
#include "RunReport.h"

namespace vandrel_cli {

class StreamRoutes {
 public:
  StreamRoutes() = default;
  // Closes the command's descriptor of standard output: a reader sees the end once the
  // library has closed its own.
  ~StreamRoutes();
  StreamRoutes(const StreamRoutes&) = delete;
  StreamRoutes& operator=(const StreamRoutes&) = delete;

  // Sets o.input and o.output to the paths the library will use, and o.inputName and
  // o.outputName to what the user typed when those differ. An early exit when a standard
  // stream cannot serve (a terminal, a closed descriptor, MP4 to a pipe).
  std::optional<EarlyExit> Route(Options& o);

  // The input read once, or null.
  PipedInput* piped() const { return piped_.get(); }
  // Whether the output is standard output (written in place, never asked about).
  bool standardOutput() const { return standardOutput_; }

 private:
  std::optional<EarlyExit> RouteInput(Options& o);
  std::optional<EarlyExit> RouteOutput(Options& o);

  std::unique_ptr<PipedInput> piped_;
  bool standardOutput_ = false;
  int outputFd_ = -1;  // standard output's own descriptor, once it moved off 1
};

// Whether `path` leads to an unnamed pipe or a socket: what can be read only once.
bool ReadsOnce(const std::string& path);

}  // namespace vandrel_cli
