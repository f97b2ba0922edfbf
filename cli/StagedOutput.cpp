#include "StagedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "PathChecks.h"

namespace vandrel_cli {
namespace {

namespace fs = std::filesystem;

constexpr const char kMarker[] = ".vandrel-XXXXXX";

// The first `bytes` of `text`, not cutting a UTF-8 sequence: the library takes only
// well-formed paths.
std::string Prefix(const std::string& text, size_t bytes) {
  if (bytes >= text.size()) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// ".<name>.vandrel-XXXXXX<extension>" in `folder`, with the name shortened as far as the
// limits of a file name and of the library's path buffer need.
std::string TemporaryTemplate(const std::string& folder, const std::string& name,
                              const std::string& extension) {
  const size_t fixed = 1 + (sizeof kMarker - 1) + extension.size();
  const size_t used = folder.size() + 1;
  const size_t room = std::min<size_t>(NAME_MAX, kMaxPathBytes > used ? kMaxPathBytes - used : 0);
  const size_t keep = room > fixed ? room - fixed : 0;
  return folder + "/." + Prefix(name, keep) + kMarker + extension;
}

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The file that `output` names once every symbolic link on the way is followed, also when
// that file does not exist yet (a dangling link): writing it keeps the links.
std::string LinkTarget(const std::string& output) {
  fs::path path(output);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code failed;
    if (!fs::is_symlink(fs::symlink_status(path, failed))) break;
    const fs::path next = fs::read_symlink(path, failed);
    if (failed) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  std::error_code ignored;
  const fs::path resolved = fs::weakly_canonical(path, ignored);
  return resolved.empty() ? path.string() : resolved.string();
}

std::string FolderOf(const std::string& target) {
  const fs::path parent = fs::path(target).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Puts `from` at `to` without replacing a file there: 0, or errno (EEXIST when one is).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails as well when the name is taken.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  unlink(from.c_str());
  return 0;
}

}  // namespace

StagedOutput::StagedOutput(std::string path, std::string target, bool replace)
    : path_(std::move(path)),
      target_(std::move(target)),
      replace_(replace),
      pending_(path_ != target_) {}

StagedOutput StagedOutput::InPlace(const std::string& path) {
  return StagedOutput(path, path, true);
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      replace_(other.replace_),
      pending_(other.pending_),
      createdInPlace_(other.createdInPlace_),
      committed_(other.committed_) {
  other.pending_ = false;
  other.createdInPlace_ = false;
}

StagedOutput::~StagedOutput() {
  if (pending_) unlink(path_.c_str());
  struct stat info {};
  if (createdInPlace_ && !committed_ && stat(path_.c_str(), &info) == 0 && info.st_size == 0) {
    unlink(path_.c_str());
  }
}

StagedOutput::Created StagedOutput::Create(const std::string& output, const Plan& plan) {
  Created created;
  mode_t mode = NewFileMode();
  struct stat info {};
  const bool exists = stat(output.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    created.output.emplace(StagedOutput(output, output, true));
    return created;
  }
  if (exists) mode = info.st_mode & 07777;
  const std::string target = LinkTarget(output);
  if (plan.inPlace) {
    // Claims the name now: O_EXCL unless the output may be replaced.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (plan.replace ? O_TRUNC : O_EXCL);
    const int fd = open(target.c_str(), flags, 0666);
    if (fd < 0) {
      created.error = "output could not be set up: cannot create " + target + ": " +
                      std::strerror(errno);
      return created;
    }
    close(fd);
    created.output.emplace(StagedOutput(target, target, true));
    created.output->createdInPlace_ = !exists;
    return created;
  }
  const fs::path path(target);
  const std::string folder = FolderOf(target);
  const std::string name = path.filename().string();
  const std::string extension = path.has_extension() ? path.extension().string() : "";
  const std::string pattern = TemporaryTemplate(folder, name, extension);
  if (pattern.size() > kMaxPathBytes) {
    created.error = "output could not be set up: no room for a temporary name next to " + target;
    return created;
  }
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkostemps(buffer.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (exists && plan.replace && access(target.c_str(), W_OK) == 0) {
      created.output.emplace(StagedOutput(target, target, true));
      created.note = "folder " + folder + " is not writable: writing " + output +
                     " in place, so a job that fails leaves it incomplete";
      return created;
    }
    created.error = "output could not be set up: cannot create a file in folder " + folder +
                    ": " + std::strerror(error);
    return created;
  }
  fchmod(fd, mode);
  close(fd);
  created.output.emplace(StagedOutput(buffer.data(), target, plan.replace));
  return created;
}

std::optional<StagedOutput::Failure> StagedOutput::Commit() {
  committed_ = true;
  if (!pending_) return std::nullopt;
  const int error = replace_ ? (rename(path_.c_str(), target_.c_str()) == 0 ? 0 : errno)
                             : RenameNoReplace(path_, target_);
  pending_ = false;  // in place, or kept under its first name: never removed now
  if (error == 0) return std::nullopt;
  if (error == EEXIST) {
    return Failure{target_ + " appeared while the job ran and is not replaced; the finished "
                   "file stays as " + path_,
                   true};
  }
  return Failure{"could not rename " + path_ + " to " + target_ + ": " + std::strerror(error) +
                     "; the finished file stays under the first name",
                 false};
}

}  // namespace vandrel_cli
