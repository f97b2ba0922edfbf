#include "support/LogMessage.h"

namespace Orvane {

CLogMsgMultibyte::CLogMsgMultibyte(ILogger* logger, int32_t level, const char* tag,
                                   const char* file, int32_t line)
    : logger_(logger), level_(level), tag_(tag ? tag : ""), file_(file ? file : ""), line_(line) {
  if (logger_) logger_->AddRef();
}

CLogMsgMultibyte::~CLogMsgMultibyte() {
  if (!logger_) return;
  const std::string text = str();
  logger_->Write(level_, tag_.empty() ? nullptr : tag_.c_str(), text.c_str(), file_.c_str(),
                 line_);
  logger_->Release();
}

}  // namespace Orvane
