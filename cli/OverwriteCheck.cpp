#include "OverwriteCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vandrel_cli {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The first character of the line read from `fd`, skipping blanks; '\0' at the end of
// the input. The rest of the line is consumed, so nothing is left for a later reader.
char FirstOfLine(int fd) {
  char first = '\0';
  char c = '\0';
  while (true) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return first;
    if (first == '\0' && c != ' ' && c != '\t') first = c;
  }
}

// nullopt when there is no terminal to ask on; else whether the user said yes.
std::optional<bool> AskOnTerminal(const std::string& question) {
  if (!isatty(STDERR_FILENO)) return std::nullopt;
  const bool fromStdin = isatty(STDIN_FILENO);
  const FileDescriptor tty(fromStdin ? -1 : open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fromStdin && tty.get() < 0) return std::nullopt;
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  const char answer = FirstOfLine(fromStdin ? STDIN_FILENO : tty.get());
  return answer == 'y' || answer == 'Y';
}

EarlyExit Refusal(const Options& o, const std::string& message) {
  return EarlyExit{2, std::nullopt, "output exists", message, o.output};
}

}  // namespace

std::optional<EarlyExit> CheckOverwrite(const Options& o) {
  struct stat info {};
  if (lstat(o.output.c_str(), &info) != 0 || o.overwrite) return std::nullopt;
  // A device or a pipe (standard output as /dev/stdout) is written in place: no file is
  // replaced.
  struct stat target {};
  if (stat(o.output.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode))
    return std::nullopt;
  if (!o.noOverwrite) {
    const auto yes = AskOnTerminal("File '" + o.output + "' already exists. Overwrite? [y/N] ");
    if (yes && *yes) return std::nullopt;
    if (yes) return Refusal(o, "not overwriting " + o.output);
  }
  return Refusal(o, o.output + " already exists; give -y (--overwrite) to replace it");
}

}  // namespace vandrel_cli
