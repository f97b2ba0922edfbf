/*
 * Stages a job's output in a nameless file and later copies it, in order, to a descriptor that may
 * only be appended to. Adopt creates the staged file and takes over the descriptor, the job writes
 * through path(), and Deliver does the copying. Deliver has to wait until the writer is done,
 * since it takes the first end of file as the end of the video.
 */
#include "AppendedOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vandrel_cli {
namespace {

constexpr size_t kChunk = 1024 * 1024;

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder of the file open as `fd`, or "" when it has none (a deleted file).
std::string FolderOf(int fd) {
  std::error_code failed;
  const std::filesystem::path file = std::filesystem::read_symlink(FdPath(fd), failed);
  if (failed || !file.is_absolute()) return "";
  return file.parent_path().string();
}

// O_TMPFILE gives the file no directory entry, so the kernel frees it once its last descriptor
// closes, even after a crash.
int UnnamedFileIn(const std::string& folder) {
  if (folder.empty()) return -1;
  return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace

AppendedOutput::Created AppendedOutput::Adopt(int fd) {
  Created created;
  int staged = UnnamedFileIn(FolderOf(fd));
  if (staged < 0) {
    const char* temporary = std::getenv("TMPDIR");
    staged = UnnamedFileIn(temporary && *temporary ? temporary : "/tmp");
  }
  if (staged < 0) {
    created.error = std::string("output could not be set up: no room for the video before it "
                                "goes to standard output: ") +
                    std::strerror(errno);
    close(fd);
    return created;
  }
  created.output.reset(new AppendedOutput(fd, staged));
  return created;
}

AppendedOutput::~AppendedOutput() {
  close(output_);
  close(staged_);
}

std::string AppendedOutput::path() const { return FdPath(staged_); }

std::optional<std::string> AppendedOutput::Deliver() {
  std::vector<char> chunk(kChunk);
  for (off_t at = 0;;) {
    const ssize_t n = pread(staged_, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read the finished video back: ") + std::strerror(errno);
    if (n == 0) return std::nullopt;
    at += n;
    // write may take less than it was offered: if 4096 of 1048576 bytes go out, the next call
    // starts 4096 bytes into the chunk.
    for (ssize_t done = 0; done < n;) {
      const ssize_t put = write(output_, chunk.data() + done, static_cast<size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return std::string("cannot write to standard output: ") + std::strerror(errno);
      done += put;
      written_ += static_cast<uint64_t>(put);
    }
  }
}

}  // namespace vandrel_cli
