#include "encoder/LocalFileOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {
// FFmpeg's own I/O buffer size.
constexpr int kBufferSize = 32768;
// How long one wait lasts before the interrupt callback is asked again.
constexpr int kWaitSliceMs = 20;
using Clock = std::chrono::steady_clock;
}  // namespace

CLocalFileOutput::CLocalFileOutput() : avformat_(GetAVFormatApi()), avutil_(GetAVUtilApi()) {}

CLocalFileOutput::~CLocalFileOutput() { Close(); }

bool CLocalFileOutput::Interrupted() const {
  return interrupt_.callback != nullptr && interrupt_.callback(interrupt_.opaque) != 0;
}

int CLocalFileOutput::OpenWaiting(const char* path) {
  // Without O_NONBLOCK, opening a FIFO that has no reader and writing to a full pipe would
  // block in the kernel, where no interrupt callback can reach; the waits happen here.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    const int fd = open(path, kFlags, 0666);
    if (fd >= 0 || errno != ENXIO) return fd;  // ENXIO: a FIFO without a reader yet
    if (Interrupted()) {
      errno = EINTR;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
  }
}

bool CLocalFileOutput::Open(const char* path, const AVIOInterruptCB& interrupt) {
  Close();
  interrupt_ = interrupt;
  fd_ = OpenWaiting(path);
  if (fd_ < 0) return false;
  struct stat info {};
  if (fstat(fd_, &info) != 0) {
    const int error = errno;
    Close();
    errno = error;
    return false;
  }
  const bool seekable = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
  auto* buffer = static_cast<unsigned char*>(avutil_.av_malloc(kBufferSize));
  AVIOContext* made = buffer ? avformat_.avio_alloc_context(buffer, kBufferSize, 1, this, nullptr,
                                                            &Write, seekable ? &Seek : nullptr)
                             : nullptr;
  if (!made) {
    avutil_.av_free(buffer);
    Close();
    errno = ENOMEM;
    return false;
  }
  context_.reset(made);
  return true;
}

int CLocalFileOutput::Close() {
  int result = 0;
  if (context_) {
    avformat_.avio_flush(context_.get());
    result = context_->error;
  }
  context_.reset();
  if (fd_ >= 0 && close(fd_) != 0 && result == 0 && errno != EINTR) result = AVERROR(errno);
  fd_ = -1;
  givenUp_ = false;
  return result;
}

bool CLocalFileOutput::WaitForRoom(Clock::time_point lastProgress) {
  for (;;) {
    if (Interrupted() && Clock::now() - lastProgress >= kStopGrace) return false;
    pollfd waiting{fd_, POLLOUT, 0};
    const int ready = poll(&waiting, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return true;  // the write that follows reports it
    // Room, or an error or a hang-up that the write reports.
    if (ready > 0) return true;
  }
}

int CLocalFileOutput::Write(void* opaque, uint8_t* buffer, int size) {
  auto& self = *static_cast<CLocalFileOutput*>(opaque);
  if (self.givenUp_) return AVERROR_EXIT;
  auto lastProgress = Clock::now();
  int left = size;
  while (left > 0) {
    const ssize_t put = write(self.fd_, buffer, static_cast<size_t>(left));
    if (put > 0) {
      buffer += put;
      left -= static_cast<int>(put);
      lastProgress = Clock::now();
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return AVERROR(errno);
    if (!self.WaitForRoom(lastProgress)) {
      self.givenUp_ = true;
      return AVERROR_EXIT;
    }
  }
  return size;
}

int64_t CLocalFileOutput::Seek(void* opaque, int64_t offset, int whence) {
  auto& self = *static_cast<CLocalFileOutput*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    if (fstat(self.fd_, &info) != 0) return AVERROR(errno);
    return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : AVERROR(ENOSYS);
  }
  const off_t position = lseek(self.fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<int64_t>(position);
}
