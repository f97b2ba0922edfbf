#include "encoder/LocalFileOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {
// How long one wait lasts before the interrupt callback is asked again.
constexpr int kWaitSliceMs = 20;
using Clock = std::chrono::steady_clock;
}  // namespace

CLocalFileOutput::CLocalFileOutput() : avformat_(GetAVFormatApi()) {}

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
  const int fd = OpenWaiting(path);
  mode_t mode = 0;
  return fd >= 0 && file_.Attach(fd, this, nullptr, &Write, &mode);
}

int CLocalFileOutput::Close() {
  int result = 0;
  if (AVIOContext* context = file_.Context()) {
    avformat_.avio_flush(context);
    result = context->error;
  }
  const int closeError = file_.Close();
  if (result == 0 && closeError != 0) result = AVERROR(closeError);
  givenUp_ = false;
  return result;
}

bool CLocalFileOutput::WaitForRoom(Clock::time_point lastProgress) {
  for (;;) {
    if (Interrupted() && Clock::now() - lastProgress >= kStopGrace) return false;
    pollfd waiting{file_.fd(), POLLOUT, 0};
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
    const ssize_t put = write(self.file_.fd(), buffer, static_cast<size_t>(left));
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
