#include "StagedOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

}  // namespace

StagedOutput::StagedOutput(std::string path, std::string target)
    : path_(std::move(path)), target_(std::move(target)), pending_(path_ != target_) {}

StagedOutput StagedOutput::InPlace(const std::string& path) { return StagedOutput(path, path); }

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)), pending_(other.pending_) {
  other.pending_ = false;
}

StagedOutput::~StagedOutput() {
  if (pending_) unlink(path_.c_str());
}

StagedOutput::Created StagedOutput::Create(const std::string& output) {
  Created created;
  std::string target = output;
  mode_t mode = NewFileMode();
  struct stat info {};
  if (stat(output.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      created.output.emplace(StagedOutput(output, output));
      return created;
    }
    std::error_code ignored;
    const fs::path resolved = fs::canonical(output, ignored);
    if (!resolved.empty()) target = resolved.string();
    mode = info.st_mode & 07777;
  }
  const fs::path path(target);
  const std::string folder =
      path.parent_path().empty() ? std::string(".") : path.parent_path().string();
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
    created.error = "output could not be set up: cannot create a file in folder " + folder +
                    ": " + std::strerror(errno);
    return created;
  }
  fchmod(fd, mode);
  close(fd);
  created.output.emplace(StagedOutput(buffer.data(), target));
  return created;
}

std::optional<std::string> StagedOutput::Commit() {
  if (!pending_) return std::nullopt;
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    pending_ = false;  // keep the finished file
    return "could not rename " + path_ + " to " + target_ + ": " + reason +
           "; the finished file stays under the first name";
  }
  pending_ = false;
  return std::nullopt;
}

}  // namespace vandrel_cli
