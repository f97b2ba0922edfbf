/*
 * Carries a signal from handler to waiting thread through process-wide atomics, with a pipe to
 * wake the sleeper. The constructor blocks the watched signals before installing the handler, so
 * in that thread they run it only inside ppoll or a FinalScope. The first signal is stored and
 * Wait returns it; a later one makes the handler unlink the registered paths and exit.
 * RemoveOnFinal fills those path slots beforehand.
 */
#include "SignalWatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vandrel_cli {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};

// Goes from 0 to the first signal's number once and is never reset, so Wait no longer sleeps after
// that.
std::atomic<int> gFirstSignal{0};
std::atomic<int> gWakeFd{-1};
// The paths a final signal removes, as the handler reads them: it may only touch memory
// that is never freed or moved, so each path lives in a fixed buffer, published by its
// gRemoveSet.
char gRemovePath[SignalWatcher::kFinalFiles][PATH_MAX + 1];
std::atomic<bool> gRemoveSet[SignalWatcher::kFinalFiles];

void Say(const char* text) {
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
}

// Only async-signal-safe calls: write, unlink, _exit.
[[noreturn]] void EndAtOnce(int signal) {
  Say("vandrel: second signal received: ending at once");
  int removed = 0;
  for (int slot = 0; slot < SignalWatcher::kFinalFiles; ++slot) {
    if (gRemoveSet[slot].load() && unlink(gRemovePath[slot]) == 0) ++removed;
  }
  if (removed == 1) Say("; the unfinished temporary file is removed");
  if (removed > 1) Say("; the unfinished temporary files are removed");
  Say("\n");
  _exit(128 + signal);
}

extern "C" void OnSignal(int signal) {
  const int savedErrno = errno;
  int expected = 0;
  // The swap succeeds only while the value is 0. SIGINT followed by SIGTERM (15) therefore ends
  // the process with status 143.
  if (!gFirstSignal.compare_exchange_strong(expected, signal)) EndAtOnce(signal);
  const int fd = gWakeFd.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(fd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  // Non-blocking, so the handler cannot hang on a full pipe and the drain loop in Wait ends once
  // it is empty. Without a pipe, ppoll is still interrupted by the signal itself.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
  gWakeFd = pipe_[1];

  sigset_t watched;
  sigemptyset(&watched);
  for (const int s : kWatched) sigaddset(&watched, s);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &watched, &previous);
  waitMask_ = previous;
  for (const int s : kWatched) sigdelset(&waitMask_, s);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : kWatched) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

SignalWatcher::~SignalWatcher() {
  // Cleared before the close, so the handler cannot write to a closed or reused descriptor.
  gWakeFd = -1;
  for (int& fd : pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int SignalWatcher::Wait(std::chrono::milliseconds timeout) {
  if (Received() != 0) return Received();
  pollfd wake{pipe_[0], POLLIN, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  // 2500 ms becomes 2 s and 500000000 ns.
  const timespec span{static_cast<time_t>(seconds.count()),
                      static_cast<long>((timeout - seconds).count() * 1000000)};
  // ppoll lets the signals through only while it sleeps, atomically.
  ppoll(pipe_[0] >= 0 ? &wake : nullptr, pipe_[0] >= 0 ? 1 : 0, &span, &waitMask_);
  char drain[64];
  while (pipe_[0] >= 0 && read(pipe_[0], drain, sizeof drain) > 0) {
  }
  return Received();
}

int SignalWatcher::Received() const { return gFirstSignal.load(); }

void SignalWatcher::RemoveOnFinal(const std::string& path, int slot) {
  if (slot < 0 || slot >= kFinalFiles) return;
  // Unpublished before the buffer changes, so the handler never unlinks a half-copied path. An
  // empty or overlong path leaves the slot unset.
  gRemoveSet[slot] = false;
  if (path.empty() || path.size() > PATH_MAX) return;
  std::memcpy(gRemovePath[slot], path.c_str(), path.size() + 1);
  gRemoveSet[slot] = true;
}

SignalWatcher::FinalScope::FinalScope(const SignalWatcher& watcher) {
  pthread_sigmask(SIG_SETMASK, &watcher.waitMask_, &previous_);
}

SignalWatcher::FinalScope::~FinalScope() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace vandrel_cli
