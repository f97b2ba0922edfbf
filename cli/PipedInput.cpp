#include "PipedInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vandrel_cli {
namespace {

constexpr size_t kChunk = 64 * 1024;

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// pread from `fd` of the bytes [offset, offset + size) into `buffer`; false on failure.
bool ReadAt(int fd, char* buffer, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = pread(fd, buffer, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n, size -= static_cast<size_t>(n), offset += n;
  }
  return true;
}

}  // namespace

PipedInput::Created PipedInput::Adopt(int fd) {
  Created created;
  const int head = memfd_create("vandrel-input-head", MFD_CLOEXEC);
  int ends[2] = {-1, -1};
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (head < 0 || wake < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    created.error = std::string("cannot set up the reading of the input: ") + std::strerror(errno);
    for (int f : {fd, head, wake, ends[0], ends[1]}) CloseIfOpen(f);
    return created;
  }
  // The feeder never blocks in a write: it waits with poll, so that Stop can wake it.
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  created.input.reset(new PipedInput(fd, head, ends[0], ends[1], wake));
  return created;
}

PipedInput::PipedInput(int input, int head, int readEnd, int writeEnd, int wake)
    : input_(input), head_(head), readEnd_(readEnd), writeEnd_(writeEnd), wake_(wake) {}

PipedInput::~PipedInput() {
  Stop();
  for (int* fd : {&input_, &head_, &readEnd_, &writeEnd_, &wake_}) CloseIfOpen(*fd);
}

bool PipedInput::ReadHead(size_t bytes) {
  std::vector<char> chunk(kChunk);
  while (!ended_ && headBytes_ < bytes) {
    const ssize_t n = read(input_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      ended_ = true;
      break;
    }
    if (pwrite(head_, chunk.data(), static_cast<size_t>(n), static_cast<off_t>(headBytes_)) != n) {
      return false;
    }
    headBytes_ += static_cast<size_t>(n);
    bytesRead_ += static_cast<uint64_t>(n);
  }
  return true;
}

std::string PipedInput::HeadPath() const { return FdPath(head_); }

std::string PipedInput::path() const { return FdPath(readEnd_); }

bool PipedInput::Start() {
  if (feeder_.joinable()) return false;
  feeder_ = std::thread([this] { Feed(); });
  return true;
}

void PipedInput::Stop() {
  if (!feeder_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = write(wake_, &one, sizeof one);
  feeder_.join();
}

bool PipedInput::WaitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
  while (true) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    // Ready, or an end or an error that the following read or write reports.
    if (fds[0].revents != 0) return true;
  }
}

bool PipedInput::WriteAll(const char* data, size_t size) {
  while (size > 0) {
    if (!WaitFor(writeEnd_, POLLOUT)) return false;
    const ssize_t n = write(writeEnd_, data, size);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;  // EPIPE: the library has closed the input
    data += n, size -= static_cast<size_t>(n);
  }
  return true;
}

void PipedInput::Feed() {
  std::vector<char> chunk(kChunk);
  bool going = true;
  for (size_t at = 0; going && at < headBytes_; at += kChunk) {
    const size_t size = std::min(kChunk, headBytes_ - at);
    going = ReadAt(head_, chunk.data(), size, static_cast<off_t>(at)) &&
            WriteAll(chunk.data(), size);
  }
  while (going && !ended_) {
    if (!WaitFor(input_, POLLIN)) break;
    const ssize_t n = read(input_, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end of the input, or a failure the job sees as its end
    bytesRead_ += static_cast<uint64_t>(n);
    going = WriteAll(chunk.data(), static_cast<size_t>(n));
  }
  // The library sees the end of its input once the last writer is gone.
  CloseIfOpen(writeEnd_);
}

}  // namespace vandrel_cli
