#include "RunReport.h"

#include <csignal>
#include <cstdio>

namespace vandrel_cli {

std::string StatusMeaning(int32_t status) {
  switch (status) {
    case 0: return "success";
    case 2: return "input could not be opened";
    case 3: return "output could not be set up";
    case 4: return "decoder could not be opened";
    case 5: return "encoder could not be initialised";
    case 6: return "encoding failed";
    default: return "unknown status " + std::to_string(status);
  }
}

int ExitCodeFor(const RunSummary& summary) {
  if (summary.status >= 2 && summary.status <= 6) return summary.status;
  if (summary.status != 0) return 1;
  return summary.signal != 0 ? 128 + summary.signal : 0;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string JsonSummary(const RunSummary& s) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", s.elapsedSeconds);
  return "{\"status\":" + std::to_string(s.status) +
         ",\"meaning\":" + JsonString(StatusMeaning(s.status)) +
         ",\"exit_code\":" + std::to_string(ExitCodeFor(s)) +
         ",\"interrupted\":" + (s.signal != 0 ? "true" : "false") +
         ",\"signal\":" + (s.signal != 0 ? JsonString(SignalName(s.signal)) : "null") +
         ",\"elapsed_seconds\":" + elapsed +
         ",\"output\":" + JsonString(s.output) +
         ",\"output_bytes\":" + std::to_string(s.outputBytes) + "}";
}

}  // namespace vandrel_cli
