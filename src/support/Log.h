// Logging at a call site, as one statement:
//
//   VLOG(3) << "Wrong input file " << path;
//
// Each file defines, in an unnamed namespace, `kLogTag` (its short tag, such as "NVDEC")
// and `kLogSource` (its source name, such as "VideoDecoder"). Every message asks
// createLogger for a logger, and only when the logger's level admits the message is a
// CLogMsgMultibyte built and the text after `<<` evaluated and formatted.
#pragma once

#include "support/LogMessage.h"

#include <cstdint>
#include <optional>

class LogStatement {
 public:
  LogStatement(int32_t level, const char* tag, const char* source, int32_t line) {
    if (createLogger(&logger_) != 0) {
      logger_ = nullptr;
      return;
    }
    if (logger_ && logger_->GetLevel() >= level) message_.emplace(logger_, level, tag, source, line);
  }
  ~LogStatement() {
    message_.reset();  // hands the text to the logger
    if (logger_) logger_->Release();
  }
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;

  bool Enabled() const { return message_.has_value(); }
  std::ostream& Stream() { return *message_; }

 private:
  ILogger* logger_ = nullptr;
  std::optional<Orvane::CLogMsgMultibyte> message_;
};

#define VLOG(level)                                                             \
  if (LogStatement vlog_statement_(level, kLogTag, kLogSource, __LINE__);       \
      !vlog_statement_.Enabled()) {                                             \
  } else                                                                        \
    vlog_statement_.Stream()
