// An open file descriptor and the FFmpeg I/O context over it, for the library's own readers
// and writers of local files (CLocalFileInput, CLocalFileOutput): FFmpeg reads or writes
// through the owner's function, which decides how to wait; seeking goes straight to the
// descriptor, for regular files and block devices only. Used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

class CDescriptorIO {
 public:
  // What FFmpeg calls to read into or write from `buffer`: `owner` is the one given to
  // Attach.
  using Transfer = int (*)(void* owner, uint8_t* buffer, int size);

  CDescriptorIO();
  ~CDescriptorIO();
  CDescriptorIO(const CDescriptorIO&) = delete;
  CDescriptorIO& operator=(const CDescriptorIO&) = delete;

  // Takes `fd` (Close first closes what was attached before) and makes the I/O context over
  // it: for reading through `read` when it is given, else for writing through `write`.
  // False with errno set when fstat fails or FFmpeg has no memory (ENOMEM); `fd` is closed
  // then. `*mode` gets the file's type and mode bits.
  bool Attach(int fd, void* owner, Transfer read, Transfer write, mode_t* mode);
  int fd() const { return fd_; }
  // Null when nothing is attached. Belongs to this object, like the descriptor.
  AVIOContext* Context() const { return context_.get(); }
  // Frees the context (without writing out what it buffers) and closes the descriptor;
  // returns close's errno when that failed for another reason than a signal, else 0.
  int Close();

 private:
  static int Read(void* opaque, uint8_t* buffer, int size);
  static int Write(void* opaque, uint8_t* buffer, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  // First member, null: FFmpeg takes the opaque pointer of an I/O context for an object
  // whose first member is its AVClass when it looks up options, and a null class has none.
  // Only its place is used, never its name.
  [[maybe_unused]] const AVClass* noClass_ = nullptr;
  const AVFormatApi& avformat_;
  const AVUtilApi& avutil_;
  int fd_ = -1;
  void* owner_ = nullptr;
  Transfer read_ = nullptr;
  Transfer write_ = nullptr;
  IOContextPtr context_;
};
