// Standard output on a pipe, a FIFO, a socket or a device, written through descriptor 1
// itself: the library writes into a pipe of the command's own, and a relay thread copies
// what comes out of it to standard output. Reopening /proc/self/fd/1 instead would make a
// new file description, not the one the shell handed over. The relay counts the bytes it
// passed on and keeps the first of them (up to 1 MiB) in an anonymous file, so that the
// finished output can be measured and its streams described.
//
// The relay never blocks where a stop cannot reach it: it waits with poll and writes at
// most PIPE_BUF bytes once standard output has room. Once told that the job is stopping,
// it gives up on a standard output that has taken nothing for 200 ms (a reader that does
// not read), as the library does on its side. When standard output fails (its reader has
// gone), the relay closes its end, so that the library's next write fails too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vandrel_cli {

class OutputRelay {
 public:
  struct Created;

  // Takes `fd` (its own descriptor of standard output, closed by this object).
  static Created Adopt(int fd);

  ~OutputRelay();  // ends the relay and closes every descriptor
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // The pipe the library writes ("/proc/self/fd/N").
  std::string path() const;
  // Starts the relay thread. Once.
  bool Start();
  // From now on a standard output that takes nothing for a while is given up.
  void Abandon() { abandon_ = true; }
  // Called once the library has closed the output: passes on what the pipe still holds and
  // waits for the relay, asking `stopRequested` (which may sleep a little) meanwhile; a yes
  // abandons a standard output that takes nothing. Returns the reason when standard output
  // failed or was given up, else "".
  std::string Finish(const std::function<bool()>& stopRequested = {});
  // Bytes passed on to standard output so far.
  uint64_t BytesWritten() const { return bytesWritten_.load(); }
  // The first bytes written, as a file of their own ("/proc/self/fd/N").
  std::string HeadPath() const;

 private:
  OutputRelay(int output, int readEnd, int writeEnd, int head);
  void Relay();
  bool WriteAll(const char* data, size_t size);
  void KeepHead(const char* data, size_t size);

  int output_;
  int readEnd_;
  int writeEnd_;  // the command's own, kept open until the library has opened the path
  int head_;
  uint64_t headBytes_ = 0;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> done_{false};  // the relay thread has ended
  std::atomic<uint64_t> bytesWritten_{0};
  std::string failure_;  // written by the relay thread, read after it is joined
  std::thread relay_;
};

struct OutputRelay::Created {
  std::unique_ptr<OutputRelay> relay;  // null on failure
  std::string error;
};

}  // namespace vandrel_cli
