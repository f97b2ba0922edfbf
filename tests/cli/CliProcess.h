// Runs the vandrel command as a child process with its standard output and standard error
// going to separate files, an environment of the test's choosing, and signals on demand.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace cli_test {

struct CliResult {
  int exitCode = -1;  // 128 + the signal when the child was killed by one
  std::string out;    // standard output
  std::string err;    // standard error
};

class CliProcess {
 public:
  // Starts `args` (args[0] is the program). `environment` entries "NAME=value" replace or
  // add to the test's environment; "NAME=" with nothing after removes NAME. Output files
  // go into `folder`.
  CliProcess(const std::vector<std::string>& args, const std::string& folder,
             const std::vector<std::string>& environment = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  void Signal(int signal);
  pid_t pid() const { return pid_; }
  // Polls the standard error written so far until `ready` holds or `timeout` passes.
  bool WaitForError(const std::function<bool(const std::string&)>& ready,
                    std::chrono::milliseconds timeout);
  // Waits at most `timeout` for the child's end; true when it has ended (then Wait returns
  // at once).
  bool Ended(std::chrono::milliseconds timeout);
  CliResult Wait();
  std::string ErrorSoFar() const;

 private:
  pid_t pid_ = -1;
  std::string outPath_;
  std::string errPath_;
  bool waited_ = false;
  int exitStatus_ = 0;  // from waitpid, once waited_
};

// Runs to the end with a fresh set of output files.
CliResult RunCli(const std::vector<std::string>& args, const std::string& folder,
                 const std::vector<std::string>& environment = {});

}  // namespace cli_test
