// The library's own words for why a job failed on its input, for the command's result line.
// The library reports a job's failure as a status code, and says why in its log (level 3,
// on standard error by default); this object reads that log while it lives, through the
// logging library's sink, and keeps the job's failure lines, so that the command can say
// "no picture could be decoded from input x.mkv" where the status alone would make it say
// "input could not be opened". One per process; the library's threads call the sink.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ILogger;

namespace vandrel_cli {

class FailureLog {
 public:
  FailureLog();   // installs the sink (nothing when the logging library gives no logger)
  ~FailureLog();  // removes it
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // Why the job that read `path` (the path the library was given) found no picture to
  // transcode, with `path` shown as `name`, first letter small: "no picture could be
  // decoded from input x.mkv"; "" when the library said nothing of the kind. A batch's
  // jobs tell theirs apart by their paths.
  std::string NoPictureReason(const std::string& path, const std::string& name) const;
  // The same without the input's name, for a table that names it in a column of its own:
  // "no picture could be decoded".
  static std::string Brief(const std::string& reason, const std::string& name);

 private:
  static void Sink(void* context, int32_t level, const char* tag, const char* text,
                   const char* file, int32_t line);

  ILogger* logger_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // the jobs' failure lines, oldest first
};

}  // namespace vandrel_cli
