// Writes one message of each level through the library's logging path and one without a
// tag, for the tests of the logging library's output. Settings come from the environment.
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "LOGWR";
constexpr const char* kLogSource = "LogWriter";
}  // namespace

int main() {
  VLOG(3) << "failure " << 42;
  VLOG(6) << "progress " << 0.5;
  VLOG(7) << "trace";
  VLOG(3) << "first line\nsecond line";
  ILogger* logger = nullptr;
  if (createLogger(&logger) == 0) {
    { Orvane::CLogMsgMultibyte(logger, 3, nullptr, nullptr, 9) << "untagged"; }
    logger->Release();
  }
  return 0;
}
