// The output file written under a temporary name in its own folder and renamed over the
// real name only once the job's result deserves it, so that a job that fails never
// destroys a file that was there before, and a file that another run put there meanwhile
// is not replaced without leave.
#pragma once

#include <optional>
#include <string>

namespace vandrel_cli {

class StagedOutput {
 public:
  struct Created;
  struct Failure;

  // How the output is made.
  struct Plan {
    // Whether an output that is there at the end may be replaced: the user allowed it (-y,
    // or a yes to the question about an output that existed). Otherwise a file that
    // appeared under the name while the job ran (another run's) is never replaced.
    bool replace = false;
    // Write the output itself from the start (--fragmented: a killed job leaves it playable
    // up to its last fragment) instead of a temporary file.
    bool inPlace = false;
  };

  // Creates the temporary file next to `output` (next to the file a symbolic link names,
  // also one that does not exist yet, so that the link survives), with the mode the output
  // will have: the replaced file's, or the one a new file gets under the umask. The
  // temporary name keeps the output's extension: ".o.mp4.vandrel-XXXXXX.mp4". An existing
  // output that is not a regular file (a device, a named pipe) is written in place; so is
  // one with `plan.inPlace` (created now, or emptied when it may be replaced), and an
  // existing, writable one in a folder where no file can be created (Created::note says so).
  static Created Create(const std::string& output, const Plan& plan);

  // The job writes `path` itself (standard output): nothing to rename or remove.
  static StagedOutput InPlace(const std::string& path);

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Removes the temporary file unless it was put in place; an output created in place that
  // the job left empty (it failed before writing anything) is removed as well.
  ~StagedOutput();

  // Where the job writes.
  const std::string& path() const { return path_; }
  // Whether path() is a temporary file of ours, not yet in place.
  bool temporary() const { return pending_; }

  // Renames the file over the output (without replacing one unless the plan allows it).
  // On failure returns why and leaves the file where it is, so the finished work is not
  // lost.
  std::optional<Failure> Commit();

 private:
  StagedOutput(std::string path, std::string target, bool replace);

  std::string path_;
  std::string target_;   // equal to path_ when the output is written in place
  bool replace_ = false;
  bool pending_ = true;  // path_ is a temporary file of ours that is not yet in place
  bool createdInPlace_ = false;  // path_ is the output, created by Create
  bool committed_ = false;
};

struct StagedOutput::Created {
  std::optional<StagedOutput> output;
  std::string error;  // why, when `output` is unset
  std::string note;   // what people should know about how the output is written, or ""
};

struct StagedOutput::Failure {
  std::string message;
  bool outputAppeared = false;  // another file took the name while the job ran
};

}  // namespace vandrel_cli
