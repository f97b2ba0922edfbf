// An input that can be read only once (standard input on a pipe), made readable twice: its
// first bytes are kept in an anonymous in-memory file for the command's own look at the
// source, and a feeder thread then hands the library, through a pipe of its own, those
// same bytes followed by the rest of the input. Nothing the look read is missing from the
// transcode, and the bytes read so far measure the progress of an input of unknown length.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace vandrel_cli {

class PipedInput {
 public:
  struct Created;

  // Takes `fd` (its own descriptor of the input, closed by this object).
  static Created Adopt(int fd);

  ~PipedInput();  // stops the feeder and closes every descriptor
  PipedInput(const PipedInput&) = delete;
  PipedInput& operator=(const PipedInput&) = delete;

  // Reads from the input until the kept head holds at least `bytes` or the input ended.
  // False when the input failed; the head keeps what was read.
  bool ReadHead(size_t bytes);
  // Whether the input has ended while the head was read.
  bool Ended() const { return ended_; }
  size_t HeadBytes() const { return headBytes_; }
  // A path to the head as a regular file of its own ("/proc/self/fd/N").
  std::string HeadPath() const;

  // Starts the feeder; from then on `path()` serves the head and then the rest. Once.
  bool Start();
  // The pipe the library reads ("/proc/self/fd/N").
  std::string path() const;
  // Bytes read from the input so far (the head included).
  uint64_t BytesRead() const { return bytesRead_.load(); }
  // Ends the feeder early (the job has ended and reads no more); waits for it.
  void Stop();

 private:
  PipedInput(int input, int head, int readEnd, int writeEnd, int wake);
  void Feed();
  // Writes all of [data, data + size) to the pipe; false when stopped or the reader left.
  bool WriteAll(const char* data, size_t size);
  // Waits until `fd` is ready for `events` or the feeder is told to stop.
  bool WaitFor(int fd, short events);

  int input_;
  int head_;      // memfd with the first bytes
  int readEnd_;   // the library's side of the feeder's pipe
  int writeEnd_;  // the feeder's side, closed when the input ends
  int wake_;      // eventfd that tells the feeder to stop
  size_t headBytes_ = 0;
  bool ended_ = false;
  std::atomic<uint64_t> bytesRead_{0};
  std::thread feeder_;
};

struct PipedInput::Created {
  std::unique_ptr<PipedInput> input;  // null on failure
  std::string error;
};

}  // namespace vandrel_cli
