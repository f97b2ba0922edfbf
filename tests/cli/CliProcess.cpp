/*
 * Launches a child through posix_spawn with its output going to two files, then watches and
 * collects it by polling those files and waitpid. The constructor starts the child at once and
 * leaves pid_ at -1 when that fails. WaitForError, Ended and Wait can each reap the child, and the
 * one that does sets waited_, because a child can be reaped only once and its pid may then be
 * given to another process. Signal and the destructor therefore send nothing once waited_ is set.
 */
#include "CliProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace cli_test {
namespace {

// Numbers the output files, so that runs of this process sharing a folder don't overwrite each
// other. Atomic, so that constructors on several threads get different numbers.
std::atomic<int> gRunCount{0};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Keyed by name with the whole "NAME=value" text as the value, so a change below replaces the
    // inherited entry instead of standing beside it.
    merged[entry.substr(0, entry.find('='))] = entry;
  }
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    const std::string name = change.substr(0, equals);
    // True when '=' is the last character: in "HOME=" it is at 4, and 4 + 1 is the size, 5.
    if (equals + 1 == change.size()) merged.erase(name);
    else merged[name] = change;
  }
  std::vector<std::string> result;
  for (const auto& [name, entry] : merged) result.push_back(entry);
  return result;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const std::string& folder,
                       const std::vector<std::string>& environment) {
  const int run = gRunCount++;
  outPath_ = folder + "/cli-" + std::to_string(run) + ".out";
  errPath_ = folder + "/cli-" + std::to_string(run) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // These arrays only point into args and env, which must stay alive and unchanged until
  // posix_spawn returns. Both need a closing null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = MergedEnvironment(environment);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

CliProcess::~CliProcess() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

void CliProcess::Signal(int signal) {
  if (pid_ > 0 && !waited_) kill(pid_, signal);
}

std::string CliProcess::ErrorSoFar() const { return ReadFile(errPath_); }

bool CliProcess::WaitForError(const std::function<bool(const std::string&)>& ready,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(ErrorSoFar())) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // ended early: keep its status
      waited_ = true;
      exitStatus_ = status;
      // Reads once more, since the child may have written its last text after the check above and
      // before it ended.
      return ready(ErrorSoFar());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool CliProcess::Ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waited_) {
    int status = 0;
    // A child that never started counts as ended, with status 0.
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
      waited_ = true;
      exitStatus_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

CliResult CliProcess::Wait() {
  CliResult result;
  if (pid_ <= 0) return result;
  int status = exitStatus_;
  if (!waited_) waitpid(pid_, &status, 0);
  waited_ = true;
  // A child killed by signal 9 gives 128 + 9 = 137, as a shell would report it.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath_);
  result.err = ReadFile(errPath_);
  return result;
}

CliResult RunCli(const std::vector<std::string>& args, const std::string& folder,
                 const std::vector<std::string>& environment) {
  return CliProcess(args, folder, environment).Wait();
}

}  // namespace cli_test
