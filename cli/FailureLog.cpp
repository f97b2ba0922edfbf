#include "FailureLog.h"

#include <cctype>
#include <cstring>

#include <orvane/ILogger.h>

namespace vandrel_cli {
namespace {

// The job's failures are logged at level 3 by the transcoder's own source.
constexpr int32_t kFailureLevel = 3;
constexpr const char* kJobSource = "VideoTranscoder";
// What the library says of a source without a picture in what is transcoded: "No picture
// could be decoded from input P", "No picture of the input in the range: P".
constexpr const char* kNoPicture = "No picture";
// Lines kept at most: a batch of failing inputs says a few each.
constexpr size_t kMaxLines = 1024;

}  // namespace

FailureLog::FailureLog() {
  if (createLogger(&logger_) != 0) logger_ = nullptr;
  if (logger_) logger_->SetSink(&FailureLog::Sink, this);
}

FailureLog::~FailureLog() {
  if (!logger_) return;
  logger_->SetSink(nullptr, nullptr);
  logger_->Release();
}

void FailureLog::Sink(void* context, int32_t level, const char*, const char* text,
                      const char* file, int32_t) {
  if (level > kFailureLevel || !text || !file || std::strcmp(file, kJobSource) != 0) return;
  auto& self = *static_cast<FailureLog*>(context);
  const std::lock_guard lock(self.mutex_);
  if (self.lines_.size() < kMaxLines) self.lines_.emplace_back(text);
}

std::string FailureLog::NoPictureReason(const std::string& path, const std::string& name) const {
  const std::lock_guard lock(mutex_);
  for (const std::string& line : lines_) {
    const size_t at = line.rfind(path);
    // The path ends the line, so that one input's path inside another's is not taken.
    if (line.rfind(kNoPicture, 0) != 0 || at == std::string::npos ||
        at + path.size() != line.size()) {
      continue;
    }
    std::string reason = line.substr(0, at) + name;
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
  }
  return "";
}

std::string FailureLog::Brief(const std::string& reason, const std::string& name) {
  std::string brief = reason;
  if (brief.size() >= name.size() && brief.compare(brief.size() - name.size(), name.size(), name) == 0) {
    brief.resize(brief.size() - name.size());
  }
  for (const char* joint : {" from input ", ": "}) {
    const std::string tail(joint);
    if (brief.size() >= tail.size() &&
        brief.compare(brief.size() - tail.size(), tail.size(), tail) == 0) {
      brief.resize(brief.size() - tail.size());
    }
  }
  return brief;
}

}  // namespace vandrel_cli
