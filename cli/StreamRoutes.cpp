#include "StreamRoutes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vandrel_cli {
namespace {

constexpr int kMp4 = 0;

EarlyExit Refusal(int exitCode, const std::string& message, const std::string& output) {
  return exitCode == 2 ? EarlyExit{2, std::nullopt, "bad command line", message, output}
                       : StageFailure(exitCode, message, output);
}

bool Seekable(const struct stat& info) { return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode); }

// Standard output named as a path: written through descriptor 1 as `-` is, since opening
// the path would make a new file description of the file (truncated, from its start).
bool NamesStandardOutput(const std::string& path) {
  return path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

// A descriptor open for writing (a closed standard output is held by a read-only
// /dev/null, so that no file the command opens takes its number).
bool Writable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Opens a named FIFO for reading, waiting for its writer in poll rather than in open, so
// that signals reach their handler meanwhile (a batch lets them through while it waits: the
// second one ends the command). A FIFO opened without blocking reports nothing to poll
// until a writer has come: data, or a writer that came and went. -1 with errno on failure.
int OpenFifoWaiting(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, -1) > 0) break;
    if (errno != EINTR) break;  // the reads that follow report it
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool ReadsOnce(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;  // the checks say why it cannot open
  // A named FIFO too: its writer (`cat in.mkv > fifo`) writes the video once, and a second
  // open would find it gone.
  return S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode);
}

std::optional<EarlyExit> StreamRoutes::Route(Options& o) {
  if (auto refusal = RouteOutput(o)) return refusal;
  return RouteInput(o);
}

std::optional<EarlyExit> StreamRoutes::RouteInput(Options& o) {
  const bool dash = o.input == "-";
  if (dash) {
    o.inputName = "standard input";
    o.input = "/dev/stdin";
    struct stat info {};
    if (fstat(0, &info) != 0) return Refusal(2, "standard input is closed", o.output);
    if (isatty(0)) {
      return Refusal(2, "standard input is a terminal: pipe or redirect a video into it",
                     o.output);
    }
    if (Seekable(info)) return std::nullopt;  // a file, read as any other
  } else if (!ReadsOnce(o.input)) {
    return std::nullopt;
  }
  struct stat named {};
  const bool fifo = !dash && stat(o.input.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  const int fd = dash   ? fcntl(0, F_DUPFD_CLOEXEC, 3)
                 : fifo ? OpenFifoWaiting(o.input)
                        : open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Refusal(2, "cannot open input " + o.input + ": " + std::strerror(errno), o.output);
  }
  PipedInput::Created created = PipedInput::Adopt(fd);
  if (!created.input) return Refusal(2, created.error, o.output);
  piped_ = std::move(created.input);
  if (o.inputName.empty()) o.inputName = o.input;
  o.input = piped_->path();
  return std::nullopt;
}

std::optional<EarlyExit> StreamRoutes::RouteOutput(Options& o) {
  const bool dash = o.output == "-" || NamesStandardOutput(o.output);
  struct stat info {};
  if (dash) {
    if (o.output == "-") o.outputName.assign(1, '-');  // not = "-": GCC 12 -O3 warns (-Wrestrict)
    else o.outputName = o.output;
    if (fstat(1, &info) != 0 || !Writable(1)) return Refusal(3, "standard output is closed", "-");
    if (isatty(1)) {
      return Refusal(2, "standard output is a terminal: redirect it to a file or a pipe", "-");
    }
  } else if (stat(o.output.c_str(), &info) != 0 || Seekable(info) || S_ISDIR(info.st_mode)) {
    return std::nullopt;  // a file, staged as any other
  }
  const int container = o.container.value_or(ContainerForPath(o.output).value_or(kMp4));
  if (container == kMp4 && !o.fragmented && !Seekable(info)) {
    return Refusal(2, "an MP4 file cannot be written to a pipe, since its index is written "
                      "last: add --fragmented, or use --format mkv or flv", o.outputName);
  }
  if (!dash) return std::nullopt;
  std::fflush(stdout);
  const int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0 || dup2(2, 1) < 0) {
    if (fd >= 0) close(fd);
    return Refusal(3, std::string("output could not be set up: ") + std::strerror(errno), "-");
  }
  if (S_ISREG(info.st_mode)) {
    AppendedOutput::Created created = AppendedOutput::Adopt(fd);
    if (!created.output) return Refusal(3, created.error, "-");
    appended_ = std::move(created.output);
    o.output = appended_->path();
  } else {
    OutputRelay::Created created = OutputRelay::Adopt(fd);
    if (!created.relay) return Refusal(3, created.error, "-");
    relay_ = std::move(created.relay);
    o.output = relay_->path();
  }
  return std::nullopt;
}

bool StreamRoutes::StartOutput() { return !relay_ || relay_->Start(); }

std::optional<std::string> StreamRoutes::FinishOutput(
    bool deliver, const std::function<bool()>& stopRequested) {
  if (relay_) {
    std::string failure = relay_->Finish(stopRequested);
    if (failure.empty()) return std::nullopt;
    return failure;
  }
  if (appended_ && deliver) return appended_->Deliver();
  return std::nullopt;
}

uint64_t StreamRoutes::OutputBytes() const {
  if (relay_) return relay_->BytesWritten();
  return appended_ ? appended_->BytesWritten() : 0;
}

std::string StreamRoutes::WrittenPath() const {
  if (relay_) return relay_->HeadPath();
  return appended_ ? appended_->path() : std::string();
}

}  // namespace vandrel_cli
