#include "support/LogMessage.h"

namespace Orvane {

CLogMsgMultibyte::CLogMsgMultibyte(ILogger* logger, int32_t level, const char* tag,
                                   const char* file, int32_t line)
    : logger_(logger), level_(level), tag_(tag ? tag : ""), file_(file ? file : ""), line_(line) {
  if (logger_) logger_->AddRef();
}

CLogMsgMultibyte::~CLogMsgMultibyte() {
  if (!logger_) return;
  try {
    const std::string text = str();
    logger_->Write(level_, tag_.empty() ? nullptr : tag_.c_str(), text.c_str(), file_.c_str(),
                   line_);
  } catch (...) {
    // Out of memory while taking the text: the message is dropped, the caller goes on.
  }
  logger_->Release();
}

}  // namespace Orvane
