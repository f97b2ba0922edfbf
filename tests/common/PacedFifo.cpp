#include "common/PacedFifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr auto kStep = std::chrono::milliseconds(20);  // one write of the paced part
constexpr int kPollMs = 20;                             // how soon a stop is noticed
// What the paced reader gets at once: the container's header and the first pictures.
constexpr size_t kHeadBytes = 256 * 1024;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PacedFifo::PacedFifo(const std::string& path, const std::string& source, double seconds,
                     int probes)
    : path_(path), bytes_(ReadWhole(source)), seconds_(seconds), probes_(probes) {
  if (bytes_.empty()) throw std::runtime_error("nothing to serve in " + source);
  if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_);
  server_ = std::thread([this] { Serve(); });
}

PacedFifo::~PacedFifo() {
  stopping_ = true;
  // A reader of our own lets a server waiting in open() go on and see the stop; it stays
  // open until the server has ended so that no later open() can wait again.
  const int unblock = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  server_.join();
  if (unblock >= 0) close(unblock);
  unlink(path_.c_str());
}

void PacedFifo::Serve() {
  // A reader that goes away makes write() fail with EPIPE instead of killing the test.
  sigset_t brokenPipe;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
  for (int turn = 0; turn <= probes_ && !stopping_;) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (!stopping_) {
      ++readers_;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (turn < probes_) ReplacePipe();
      if (turn < probes_) ServeProbe(fd);
      else ServePaced(fd);
    }
    close(fd);
    ++turn;
  }
}

// A reader that opens the path while the probe's pipe is still open for writing would join
// that pipe and read what the probe left in it. With a new pipe at the path as soon as the
// probe has opened the old one, the next reader waits for the server's next turn instead,
// however soon it comes.
void PacedFifo::ReplacePipe() {
  const std::string next = path_ + ".next";
  if (mkfifo(next.c_str(), 0600) == 0 && rename(next.c_str(), path_.c_str()) != 0) {
    unlink(next.c_str());
  }
}

void PacedFifo::ServeProbe(int fd) {
  // The pipe stays open for writing until the reader has closed it or taken every byte:
  // closed any earlier, the reader would see the end of the file too soon, and a reopen
  // for the next reader would join the probe's pipe and hand on what it left unread.
  if (!WriteRange(fd, 0, bytes_.size())) return;
  for (;;) {
    int unread = 0;
    if (stopping_ || ioctl(fd, FIONREAD, &unread) != 0 || unread == 0) return;
    pollfd gone{fd, 0, 0};  // POLLERR once the reader has closed its end
    if (poll(&gone, 1, kPollMs) > 0) return;
  }
}

void PacedFifo::ServePaced(int fd) {
  const size_t head = std::min(kHeadBytes, bytes_.size());
  if (!WriteRange(fd, 0, head)) return;
  while (held_ && !stopping_) std::this_thread::sleep_for(kStep);
  const auto start = std::chrono::steady_clock::now();
  const size_t steps = std::max<size_t>(1, static_cast<size_t>(seconds_ / 0.020));
  const size_t rest = bytes_.size() - head;
  for (size_t i = 1; i <= steps && !stopping_; ++i) {
    const auto due = start + static_cast<int64_t>(i) * kStep;
    while (!stopping_ && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          due - std::chrono::steady_clock::now(), kStep));
    }
    if (!WriteRange(fd, head + rest * (i - 1) / steps, head + rest * i / steps)) return;
  }
}

bool PacedFifo::WriteRange(int fd, size_t from, size_t to) {
  while (from < to) {
    if (stopping_) return false;
    const ssize_t n = write(fd, bytes_.data() + from, to - from);
    if (n > 0) {
      from += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd room{fd, POLLOUT, 0};
      poll(&room, 1, kPollMs);
      continue;
    }
    return false;  // the reader closed the pipe
  }
  return true;
}

}  // namespace testing_support
