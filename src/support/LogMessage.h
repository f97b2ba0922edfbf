// One log message: collects its text like a string stream and hands it to the logger
// when it goes away. Holds a reference of its own on the logger.
#pragma once

#include <orvane/ILogger.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace Orvane {

class CLogMsgMultibyte : public std::ostringstream {
 public:
  // A null tag or file gives an empty string; a null logger makes a message that writes
  // nothing.
  CLogMsgMultibyte(ILogger* logger, int32_t level, const char* tag, const char* file,
                   int32_t line);
  ~CLogMsgMultibyte() override;
  CLogMsgMultibyte(const CLogMsgMultibyte&) = delete;
  CLogMsgMultibyte& operator=(const CLogMsgMultibyte&) = delete;

 private:
  ILogger* logger_;
  int32_t level_;
  std::string tag_;
  std::string file_;
  int32_t line_;
};

}  // namespace Orvane
