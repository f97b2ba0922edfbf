/*
 * Passes what is written into an internal pipe on to an output descriptor, from a thread of its
 * own. Adopt makes the pipe and the file for the head, Start launches the thread, and Finish
 * closes the object's write end, so that the thread can reach the end of the data, and joins it.
 * For each chunk read, the thread keeps what still fits in the head, then sends the chunk on. Stop
 * request, end and byte count are shared as atomics.
 */
#include "OutputRelay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace vandrel_cli {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kHeadBytes = 1024 * 1024;
constexpr int kWaitSliceMs = 20;
constexpr std::chrono::milliseconds kStopGrace{200};

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

OutputRelay::Created OutputRelay::Adopt(int fd) {
  Created created;
  int ends[2] = {-1, -1};
  const int head = memfd_create("vandrel-output-head", MFD_CLOEXEC);
  // The call takes over fd, so a failure closes it too, after errno has been turned into text, as
  // close could change it. Close-on-exec matters for the pipe: a child program holding the write
  // end would keep the relay from seeing the end.
  if (head < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    created.error = std::string("output could not be set up: ") + std::strerror(errno);
    for (int f : {fd, head, ends[0], ends[1]}) CloseIfOpen(f);
    return created;
  }
  created.relay.reset(new OutputRelay(fd, ends[0], ends[1], head));
  return created;
}

OutputRelay::OutputRelay(int output, int readEnd, int writeEnd, int head)
    : output_(output), readEnd_(readEnd), writeEnd_(writeEnd), head_(head) {}

OutputRelay::~OutputRelay() {
  // Must precede Finish, which joins the thread: a reader that takes nothing could otherwise hold
  // up the join without limit.
  Abandon();
  Finish();
  for (int* fd : {&output_, &readEnd_, &writeEnd_, &head_}) CloseIfOpen(*fd);
}

std::string OutputRelay::path() const { return FdPath(writeEnd_ >= 0 ? writeEnd_ : readEnd_); }

std::string OutputRelay::HeadPath() const { return FdPath(head_); }

bool OutputRelay::Start() {
  if (relay_.joinable()) return false;
  relay_ = std::thread([this] { Relay(); });
  return true;
}

std::string OutputRelay::Finish(const std::function<bool()>& stopRequested) {
  // The library has closed its descriptors of the pipe: with the command's gone too, the
  // relay sees the end once it has passed on the rest.
  CloseIfOpen(writeEnd_);
  if (!relay_.joinable()) return failure_;
  // Without a callback the loop is skipped and the join alone waits. With one, the callback's own
  // sleep sets the pace.
  while (!done_ && stopRequested) {
    if (stopRequested()) {
      Abandon();
      break;
    }
  }
  relay_.join();
  return failure_;
}

void OutputRelay::KeepHead(const char* data, size_t size) {
  // Becomes 0 once the head is full, for example after sixteen full chunks of 64 KiB.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes - headBytes_));
  if (keep == 0) return;
  if (pwrite(head_, data, keep, static_cast<off_t>(headBytes_)) == static_cast<ssize_t>(keep)) {
    headBytes_ += keep;
  }
}

bool OutputRelay::WriteAll(const char* data, size_t size) {
  auto lastProgress = std::chrono::steady_clock::now();
  while (size > 0) {
    pollfd room{output_, POLLOUT, 0};
    const int ready = poll(&room, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) {
      failure_ = std::string("standard output failed: ") + std::strerror(errno);
      return false;
    }
    if (ready <= 0) {
      // The time runs from the last bytes taken or the start of this chunk, not from Abandon:
      // after a stall of 300 ms, the first look at abandon_ gives up.
      if (abandon_ && std::chrono::steady_clock::now() - lastProgress >= kStopGrace) {
        failure_ = "standard output took nothing more; the rest of the video was not written";
        return false;
      }
      continue;
    }
    // At most PIPE_BUF bytes: a pipe with room takes that many without blocking.
    const ssize_t put = write(output_, data, std::min<size_t>(size, PIPE_BUF));
    if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (put < 0) {
      failure_ = errno == EPIPE ? std::string("the reader of standard output has gone")
                                : std::string("standard output failed: ") + std::strerror(errno);
      return false;
    }
    data += put, size -= static_cast<size_t>(put);
    bytesWritten_ += static_cast<uint64_t>(put);
    lastProgress = std::chrono::steady_clock::now();
  }
  return true;
}

void OutputRelay::Relay() {
  std::vector<char> chunk(kChunk);
  while (true) {
    const ssize_t n = read(readEnd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer has closed the pipe
    KeepHead(chunk.data(), static_cast<size_t>(n));
    if (!WriteAll(chunk.data(), static_cast<size_t>(n))) break;
  }
  // The library's next write, if any, fails instead of filling a pipe nobody empties.
  CloseIfOpen(readEnd_);
  done_ = true;
}

}  // namespace vandrel_cli
