// Standard output that is a regular file, written through descriptor 1 itself: the job
// writes a file without a name (O_TMPFILE), in the folder of that file when it can, else
// in $TMPDIR or /tmp, where it may seek as in any file (an MP4 writes its index last); the
// finished file is then copied to descriptor 1 at its own offset. So `>> log.mkv` appends
// and `{ echo head; vandrel ...; echo tail; } > f` keeps the three parts in order, where
// reopening /proc/self/fd/1 would truncate the file and write over it from its start.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vandrel_cli {

class AppendedOutput {
 public:
  struct Created;

  // Takes `fd` (its own descriptor of standard output, closed by this object).
  static Created Adopt(int fd);

  ~AppendedOutput();
  AppendedOutput(const AppendedOutput&) = delete;
  AppendedOutput& operator=(const AppendedOutput&) = delete;

  // The file the library writes ("/proc/self/fd/N").
  std::string path() const;
  // Copies the job's file to standard output; the reason when it could not.
  std::optional<std::string> Deliver();
  // Bytes copied to standard output.
  uint64_t BytesWritten() const { return written_; }

 private:
  AppendedOutput(int output, int staged) : output_(output), staged_(staged) {}

  int output_;
  int staged_;
  uint64_t written_ = 0;
};

struct AppendedOutput::Created {
  std::unique_ptr<AppendedOutput> output;  // null on failure
  std::string error;
};

}  // namespace vandrel_cli
