// Turns SIGINT, SIGTERM and SIGHUP into an event that the main thread waits for, so that
// the transcoder is stopped from the main thread (Stop is not async-signal-safe): the
// handler only records the signal and writes one byte to a pipe.
//
// The signals are blocked in the constructing thread, and so in every thread started
// after it (the library's worker and its helpers inherit the mask); they are let through
// only while Wait sleeps, and while a FinalScope lives. They stay blocked after destruction,
// so a late signal cannot cut a finished run short. SIGPIPE is ignored: a closed progress
// pipe must not kill a transcode halfway. Signals that the process inherited as ignored
// (nohup, background jobs of a script) stay ignored. One watcher per process.
//
// The second signal is final: when one comes after the first, the handler removes the files
// named by RemoveOnFinal (the jobs' temporary files), says so on standard error and ends the
// process at once with status 128 + the signal, whatever the stop was waiting for.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>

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

  // How many files a final signal can remove: one per job of a batch (--jobs 1 to 64).
  static constexpr int kFinalFiles = 64;
  // The file a final signal removes ("" for none) in `slot`, 0 to kFinalFiles - 1: a batch
  // names one per running job. Keeps its own copy of the path. Called from the thread that
  // made the watcher, and not while a FinalScope lives.
  static void RemoveOnFinal(const std::string& path, int slot = 0);

  // Lets the watched signals through in the constructing thread while it lives, so that a
  // second signal reaches the handler while the thread waits for a stop to end.
  class FinalScope {
   public:
    explicit FinalScope(const SignalWatcher& watcher);
    ~FinalScope();
    FinalScope(const FinalScope&) = delete;
    FinalScope& operator=(const FinalScope&) = delete;

   private:
    sigset_t previous_{};
  };

 private:
  int pipe_[2] = {-1, -1};
  sigset_t waitMask_{};  // the thread's mask with the watched signals let through
};

}  // namespace vandrel_cli
