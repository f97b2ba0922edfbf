/*
 * Starts other programs and collects what they print, takes text output apart, and holds changes
 * to the environment, the temporary folder and the logger for the lifetime of an object. RunFfmpeg
 * puts fixed arguments before the caller's and goes through RunProgram, which is where processes
 * are started and waited for. The scoped classes make their change in the constructor and undo it
 * in the destructor, so nested ones for the same variable must end in reverse order. LogCapture
 * gets its messages through a static callback, and a mutex guards the list that the callback fills
 * and the tests copy.
 */
#include "common/TestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

ProgramResult RunProgram(const std::vector<std::string>& argv) {
  ProgramResult result;
  int pipeFds[2];
  // Close-on-exec, so that a program started meanwhile by another thread does not hold
  // this pipe open (the dup2 below clears the flag for the child's own copies).
  if (argv.empty() || pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams share one pipe, so their text arrives in the order the child wrote it.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
  // The pointers borrow the strings of argv, which outlive the spawn; the list must end with a
  // null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end has to go before the read loop, which would otherwise never see the
  // end of the file.
  close(pipeFds[1]);
  if (spawned == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) result.output.append(chunk, n);
    int status = 0;
    // Waiting comes after reading to the end: a child with more output than the pipe holds would
    // block, and never exit, if nobody read it.
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as in a shell.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(pipeFds[0]);
  return result;
}

std::set<std::string> DefinedSymbols(const std::string& nmOutput) {
  std::set<std::string> names;
  std::istringstream lines(nmOutput);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (type != "A") names.insert(name);
  }
  return names;
}

std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramResult r = RunProgram(argv);
  if (r.exitCode != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", r.output.c_str());
  return r.exitCode == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* const before = std::getenv(name);
  had_ = before != nullptr;
  // Copied before setenv, which may invalidate the pointer getenv returned. The separate flag
  // tells a variable set to an empty text from one not set at all.
  if (had_) kept_ = before;
  setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), kept_.c_str(), 1);
  else unsetenv(name_.c_str());
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so it needs the writable buffer.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture(int32_t level) {
  if (createLogger(&logger_) != 0) {
    logger_ = nullptr;
    return;
  }
  previousLevel_ = logger_->SetLevel(level);
  logger_->SetSink(&LogCapture::Sink, this);
}

LogCapture::~LogCapture() {
  if (!logger_) return;
  // The sink holds a pointer to this object, so it is taken out before the members are destroyed.
  logger_->SetSink(nullptr, nullptr);
  logger_->SetLevel(previousLevel_);
  logger_->Release();
}

void LogCapture::Sink(void* context, int32_t level, const char* tag, const char* text,
                      const char* file, int32_t line) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard lock(self->mutex_);
  self->messages_.push_back({level, tag ? tag : "(null)", text, file, line});
}

std::vector<CapturedMessage> LogCapture::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<CapturedMessage> LogCapture::Matching(const std::string& prefix) const {
  std::vector<CapturedMessage> found;
  // Works on a copy, so the lock is not held during the search; rfind from position 0 can match
  // only at the start.
  for (const auto& m : Messages())
    if (m.text.rfind(prefix, 0) == 0) found.push_back(m);
  return found;
}

}  // namespace testing_support
