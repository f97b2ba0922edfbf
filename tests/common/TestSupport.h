// Helpers shared by the test suites.
#pragma once

#include <orvane/ILogger.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramResult {
  int exitCode = -1;   // the program's exit status, 128 + signal when killed, -1 if not run
  std::string output;  // standard output and standard error together
};

// Runs a program with these arguments (no shell), waiting for its end.
ProgramResult RunProgram(const std::vector<std::string>& argv);

// The names of the defined symbols in what `nm -D --defined-only` printed, without the
// version nodes (type "A").
std::set<std::string> DefinedSymbols(const std::string& nmOutput);

// Runs ffmpeg quietly with the given arguments (after "-y -v error"); true on success.
bool RunFfmpeg(const std::vector<std::string>& args);

// The lines of `text` that are not empty, without their line ends.
std::vector<std::string> NonEmptyLines(const std::string& text);

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An environment variable at `value` while this lives, as it was before afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string kept_;
};

struct CapturedMessage {
  int32_t level;
  std::string tag;  // "(null)" for a null tag
  std::string text;
  std::string file;
  int32_t line;
};

// Captures what the logger writes while it lives, at the level given (the logger's level
// is restored afterwards). One capture at a time per process.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = 7);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedMessage> Messages() const;
  // Messages whose text starts with `prefix`.
  std::vector<CapturedMessage> Matching(const std::string& prefix) const;
  bool Contains(const std::string& prefix) const { return !Matching(prefix).empty(); }

 private:
  static void Sink(void* context, int32_t level, const char* tag, const char* text,
                   const char* file, int32_t line);
  ILogger* logger_ = nullptr;
  int32_t previousLevel_ = 3;
  mutable std::mutex mutex_;
  std::vector<CapturedMessage> messages_;
};

}  // namespace testing_support
