/*
 * Attach builds an FFmpeg I/O context whose opaque pointer is the object itself. FFmpeg calls back
 * into the static functions, which cast that pointer back and pass reads and writes to the owner's
 * function, and seeks to the descriptor. Close undoes this and leaves the object ready for another
 * Attach.
 */
#include "support/DescriptorIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// FFmpeg's own I/O buffer size.
constexpr int kBufferSize = 32768;
}  // namespace

CDescriptorIO::CDescriptorIO() : avformat_(GetAVFormatApi()), avutil_(GetAVUtilApi()) {}

CDescriptorIO::~CDescriptorIO() { Close(); }

bool CDescriptorIO::Attach(int fd, void* owner, Transfer read, Transfer write, mode_t* mode) {
  Close();
  fd_ = fd;
  owner_ = owner;
  read_ = read;
  write_ = read ? nullptr : write;
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    // Close may change errno, so the error of fstat is kept aside and put back for the caller.
    const int error = errno;
    Close();
    errno = error;
    return false;
  }
  *mode = info.st_mode;
  const bool seekable = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
  auto* buffer = static_cast<unsigned char*>(avutil_.av_malloc(kBufferSize));
  AVIOContext* made =
      buffer ? avformat_.avio_alloc_context(buffer, kBufferSize, write_ ? 1 : 0, this,
                                            read_ ? &Read : nullptr, write_ ? &Write : nullptr,
                                            seekable ? &Seek : nullptr)
             : nullptr;
  if (!made) {
    // The context did not take over the buffer, so it is freed here; av_free accepts null.
    avutil_.av_free(buffer);
    Close();
    errno = ENOMEM;
    return false;
  }
  context_.reset(made);
  return true;
}

int CDescriptorIO::Close() {
  // The context goes first, as its callbacks use the descriptor and the owner.
  context_.reset();
  int error = 0;
  if (fd_ >= 0 && close(fd_) != 0 && errno != EINTR) error = errno;
  fd_ = -1;
  owner_ = nullptr;
  read_ = nullptr;
  write_ = nullptr;
  return error;
}

int CDescriptorIO::Read(void* opaque, uint8_t* buffer, int size) {
  auto& self = *static_cast<CDescriptorIO*>(opaque);
  return self.read_(self.owner_, buffer, size);
}

int CDescriptorIO::Write(void* opaque, uint8_t* buffer, int size) {
  auto& self = *static_cast<CDescriptorIO*>(opaque);
  return self.write_(self.owner_, buffer, size);
}

int64_t CDescriptorIO::Seek(void* opaque, int64_t offset, int whence) {
  auto& self = *static_cast<CDescriptorIO*>(opaque);
  // FFmpeg asks for the size here, and the position must not move.
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    if (fstat(self.fd_, &info) != 0) return AVERROR(errno);
    return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : AVERROR(ENOSYS);
  }
  // AVSEEK_FORCE is FFmpeg's own flag, which lseek does not know, so it is masked off.
  const off_t position = lseek(self.fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}
