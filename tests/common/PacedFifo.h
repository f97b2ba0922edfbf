// A named pipe that serves the bytes of a file at a pace the test sets, so that a job
// reading it lasts as long as the test chooses, whatever the speed of the machine.
//
// A program that probes its input before transcoding it opens it twice. The first `probes`
// readers get the file as fast as they read it; each turn ends when the reader closes the
// pipe (the pipe and whatever it still held go with it, so nothing reaches the next
// reader) or has read it all. The reader after them gets the whole file from its first
// byte: the first 256 KB at once, the rest spread evenly over `seconds`, then the end of
// the file, which every read after it keeps seeing.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace testing_support {

class PacedFifo {
 public:
  // Creates the pipe at `path` (which must not exist) and serves `source` through it.
  PacedFifo(const std::string& path, const std::string& source, double seconds,
            int probes = 1);
  // Stops serving (a reader still reading sees the end of the file) and removes the pipe.
  ~PacedFifo();
  PacedFifo(const PacedFifo&) = delete;
  PacedFifo& operator=(const PacedFifo&) = delete;

  const std::string& path() const { return path_; }
  // How many readers have opened the pipe so far.
  int Readers() const { return readers_.load(); }
  // Called before the paced reader comes, Hold keeps it at the first 256 KB until Release:
  // its pace starts then. A test orders events this way instead of trusting the pace to
  // outlast what the machine does meanwhile, however busy it is.
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

 private:
  void Serve();
  // Writes the file to the paced reader; returns when it is all written, the reader
  // closed the pipe, or the object is being destroyed.
  void ServePaced(int fd);
  // Puts a new pipe at the path, for the reader after the current one.
  void ReplacePipe();
  // Gives a probing reader the file until it closes the pipe or has read it all.
  void ServeProbe(int fd);
  // Writes bytes [from, to) of the file, waiting for room as long as the object lives.
  bool WriteRange(int fd, size_t from, size_t to);

  std::string path_;
  std::string bytes_;
  double seconds_;
  int probes_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> readers_{0};
  std::thread server_;
};

}  // namespace testing_support
