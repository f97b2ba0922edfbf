// The output file as FFmpeg writes it: opened and written by the library itself instead of
// through FFmpeg's file protocol, so that a write that has to wait for room (a pipe or FIFO
// whose reader is slow, has stopped reading or never came) keeps asking the interrupt
// callback, and gives way once it has said yes for a while without the file taking a byte.
// A job that is stopped therefore ends, with its output cut short, instead of waiting
// forever on a reader that will not read.
//
// Regular files and block devices are created, truncated, written and seek as with FFmpeg's
// file protocol (mode 0666 under the umask). A FIFO, a pipe, a socket or a terminal is
// written as a stream without seeking; a FIFO that has no reader yet is waited for, as
// opening it would wait. Used by one thread at a time.
#pragma once

#include <chrono>

#include "support/DescriptorIO.h"
#include "support/FFmpegApi.h"

class CLocalFileOutput {
 public:
  // How long a write that finds no room goes on waiting once the interrupt callback says
  // yes: a reader that still reads gets the rest (the trailer); one that does not is left.
  static constexpr std::chrono::milliseconds kStopGrace{200};

  CLocalFileOutput();
  ~CLocalFileOutput();
  CLocalFileOutput(const CLocalFileOutput&) = delete;
  CLocalFileOutput& operator=(const CLocalFileOutput&) = delete;

  // Opens `path` for writing; false (errno set) when it cannot be opened, EINTR when the
  // interrupt callback ended the wait for a FIFO's reader. Closes what was open before.
  // Every wait asks `interrupt` (when it has a callback) about every 20 ms.
  bool Open(const char* path, const AVIOInterruptCB& interrupt);
  // The I/O context over the open file, to be set as a muxer's pb; null when closed. It
  // belongs to this object and must not be used after Close.
  AVIOContext* Context() const { return file_.Context(); }
  // Writes out what the context still buffers and closes the file. Returns the context's
  // first write error (an earlier buffered write's too), or 0; 0 when nothing was open.
  int Close();

 private:
  static int Write(void* owner, uint8_t* buffer, int size);
  // Waits until the file may take more bytes; false once the interrupt callback has said
  // yes for kStopGrace since `lastProgress` (the last byte the file took).
  bool WaitForRoom(std::chrono::steady_clock::time_point lastProgress);
  bool Interrupted() const;
  // Opens the file, waiting for the reader of a FIFO; -1 with errno on failure.
  int OpenWaiting(const char* path);

  const AVFormatApi& avformat_;
  CDescriptorIO file_;
  bool givenUp_ = false;  // a write gave way to a stop: every later write fails at once
  AVIOInterruptCB interrupt_{nullptr, nullptr};
};
