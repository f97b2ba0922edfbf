// The output file written under a temporary name in its own folder and renamed over the
// real name only once the job's result deserves it, so that a job that fails never
// destroys a file that was there before.
#pragma once

#include <optional>
#include <string>

namespace vandrel_cli {

class StagedOutput {
 public:
  struct Created;

  // Creates the temporary file next to `output` (next to the file a symbolic link names,
  // so that the link survives), with the mode the output will have: the replaced file's,
  // or the one a new file gets under the umask. The temporary name keeps the output's
  // extension: ".o.mp4.vandrel-XXXXXX.mp4". An existing output that is not a regular
  // file (a device, a named pipe) is written in place.
  static Created Create(const std::string& output);

  // The job writes `path` itself (standard output): nothing to rename or remove.
  static StagedOutput InPlace(const std::string& path);

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  // Removes the temporary file unless it was put in place.
  ~StagedOutput();

  // Where the job writes.
  const std::string& path() const { return path_; }
  // Whether path() is a temporary file of ours, not yet in place.
  bool temporary() const { return pending_; }

  // Renames the file over the output. On failure returns the reason and leaves the file
  // where it is, so the finished work is not lost.
  std::optional<std::string> Commit();

 private:
  StagedOutput(std::string path, std::string target);

  std::string path_;
  std::string target_;   // equal to path_ when the output is written in place
  bool pending_ = true;  // path_ is a temporary file of ours that is not yet in place
};

struct StagedOutput::Created {
  std::optional<StagedOutput> output;
  std::string error;  // why, when `output` is unset
};

}  // namespace vandrel_cli
