// Turns SIGINT, SIGTERM and SIGHUP into an event that the main thread waits for, so that
// the transcoder is stopped from the main thread (Stop is not async-signal-safe): the
// handler only records the signal and writes one byte to a pipe.
//
// The signals are blocked in the constructing thread, and so in every thread started
// after it (the library's worker and its helpers inherit the mask); they are let through
// only while Wait sleeps. They stay blocked after destruction, so a late signal cannot cut
// a finished run short. SIGPIPE is ignored: a closed progress pipe must not kill a
// transcode halfway. Signals that the process inherited as ignored (nohup, background jobs
// of a script) stay ignored. One watcher per process.
#pragma once

#include <signal.h>

#include <chrono>

namespace vandrel_cli {

class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Sleeps until a signal arrives or `timeout` passes; returns the first signal received
  // since construction, or 0.
  int Wait(std::chrono::milliseconds timeout);
  // The first signal received, or 0, without waiting.
  int Received() const;

 private:
  int pipe_[2] = {-1, -1};
  sigset_t waitMask_{};  // the thread's mask with the watched signals let through
};

}  // namespace vandrel_cli
