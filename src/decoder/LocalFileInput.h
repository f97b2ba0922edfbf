// The input file as FFmpeg reads it: opened and read by the library itself instead of
// through one of FFmpeg's protocols, so that a path from the host always names a local file
// (a colon in it names no protocol), and so that a read that has to wait for data (a FIFO
// or pipe whose writer is slow or has stopped) keeps asking the interrupt callback and ends
// as soon as it answers yes.
//
// Regular files are read and seek as with FFmpeg's file protocol. A FIFO, a pipe or a
// terminal is read as a stream without seeking; a FIFO that has no writer yet is waited for,
// as opening it would wait. Used by one thread at a time.
#pragma once

#include <memory>

#include "support/DescriptorIO.h"
#include "support/FFmpegApi.h"

class CLocalFileInput {
 public:
  CLocalFileInput();
  ~CLocalFileInput();
  CLocalFileInput(const CLocalFileInput&) = delete;
  CLocalFileInput& operator=(const CLocalFileInput&) = delete;

  // Opens `path` for reading; false (errno set) when it cannot be opened. Closes what was
  // open before. Every wait for data asks `interrupt` (when it has a callback) about every
  // 20 ms, and a yes ends the read with AVERROR_EXIT.
  bool Open(const char* path, const AVIOInterruptCB& interrupt);
  // Open, then a demuxer over the file with `interrupt` as its interrupt callback (the
  // files the input names may be local files only); null when either cannot be opened,
  // with FFmpeg's error code in *error. The caller frees the demuxer before Close.
  AVFormatContext* OpenDemuxer(const char* path, const AVIOInterruptCB& interrupt, int* error);
  // The I/O context over the open file, to be set as a demuxer's pb; null when closed. It
  // belongs to this object and must not be used after Close.
  AVIOContext* Context() const { return file_.Context(); }
  void Close();
  // True when the open file is a regular file, whose reads never wait.
  bool IsRegularFile() const { return regular_; }

 private:
  static int Read(void* owner, uint8_t* buffer, int size);
  // Waits until the file may have data; false when the interrupt callback asks to stop.
  // `sawEnd` is a read that returned nothing: only a FIFO whose writer has gone ends there.
  bool WaitForData(bool sawEnd, bool* ended) const;
  bool Interrupted() const;

  const AVFormatApi& avformat_;
  const AVUtilApi& avutil_;
  CDescriptorIO file_;
  bool fifo_ = false;  // ends only once a writer has come and gone
  bool regular_ = false;
  AVIOInterruptCB interrupt_{nullptr, nullptr};
};
