/*
 * Turns the outcome of a run into an exit status, a readable meaning and a JSON report. A finished
 * run comes as a RunSummary and a run refused or failed early as an EarlyExit; both JsonSummary
 * overloads go through JsonObject, so the two reports share their keys. ReportEarlyExit writes the
 * message to standard error and, when asked for JSON, leaves the report on standard output to
 * PrintJsonReport, which can turn a success into a failure when the report cannot be written.
 */
#include "RunReport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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
  // A failure status wins over a signal. Statuses outside 2 to 6 become 1, and a signal counts
  // only after status 0: SIGINT, number 2, then gives the shell convention's 130.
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

// The library's status doubles as the exit code.
EarlyExit StageFailure(int32_t status, const std::string& message, const std::string& output) {
  return EarlyExit{status, status, StatusMeaning(status), message, output};
}

std::string RunMeaning(const RunSummary& summary) {
  if (summary.status == 0 && summary.signal != 0) return "interrupted";
  // An input that opened but gave no picture: the cause is what went wrong, as in the
  // result line, not that the input could not be opened.
  if (summary.status == 2 && !summary.cause.empty()) return summary.cause;
  return StatusMeaning(summary.status);
}

namespace {

// status, output and streams are inserted as they are, so callers must pass finished JSON: a
// number, a quoted string, a list or null. meaning and message are plain text and are escaped
// here.
std::string JsonObject(const std::string& status, const std::string& meaning, int exitCode,
                       int signal, double elapsedSeconds, const std::string& output,
                       uint64_t outputBytes, const std::string& message,
                       const std::string& streams) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.3f", elapsedSeconds);
  return "{\"status\":" + status + ",\"meaning\":" + JsonString(meaning) +
         ",\"exit_code\":" + std::to_string(exitCode) +
         ",\"interrupted\":" + (signal != 0 ? "true" : "false") +
         ",\"signal\":" + (signal != 0 ? JsonString(SignalName(signal)) : "null") +
         ",\"elapsed_seconds\":" + elapsed + ",\"output\":" + output +
         ",\"output_bytes\":" + std::to_string(outputBytes) +
         ",\"message\":" + JsonString(message) + ",\"streams\":" + streams + "}";
}

std::string StreamsJson(const std::vector<RunSummary::Stream>& streams) {
  std::string list;
  for (const RunSummary::Stream& s : streams) {
    list += std::string(list.empty() ? "" : ",") + "{\"index\":" + std::to_string(s.index) +
            ",\"type\":" + JsonString(s.type) + ",\"codec\":" + JsonString(s.codec) +
            ",\"language\":" + (s.language.empty() ? "null" : JsonString(s.language)) + "}";
  }
  return "[" + list + "]";
}

std::string RangeJson(const ResolvedRange& range) {
  char text[96];
  std::snprintf(text, sizeof text, "{\"start_seconds\":%.6f,\"end_seconds\":", range.startUs / 1e6);
  std::string json = text;
  // A negative end stands for a range without one and is written as null.
  if (range.endUs < 0) return json + "null}";
  std::snprintf(text, sizeof text, "%.6f}", range.endUs / 1e6);
  return json + text;
}

}  // namespace

std::string JsonSummary(const RunSummary& s) {
  std::string json = JsonObject(std::to_string(s.status), RunMeaning(s), ExitCodeFor(s),
                                s.signal, s.elapsedSeconds, JsonString(s.output), s.outputBytes,
                                s.message, StreamsJson(s.streams));
  // Inserts before the closing brace, so JsonObject's result must end with it; the key is absent
  // when the run had no range.
  if (s.range) json.insert(json.size() - 1, ",\"range\":" + RangeJson(*s.range));
  return json;
}

std::string JsonSummary(const EarlyExit& e) {
  // null marks what an early exit lacks: a library status, an output path, or the list of streams,
  // which a finished run writes as [] when it is empty.
  return JsonObject(e.status ? std::to_string(*e.status) : "null", e.meaning, e.exitCode, 0,
                    0.0, e.output.empty() ? "null" : JsonString(e.output), 0, e.message, "null");
}

int ReportEarlyExit(const EarlyExit& exit, bool json) {
  std::fprintf(stderr, "vandrel: %s\n", exit.message.c_str());
  return json ? PrintJsonReport(JsonSummary(exit), exit.exitCode) : exit.exitCode;
}

int PrintJsonReport(const std::string& object, int exitCode) {
  // Cleared so that a leftover error from earlier work is not reported as the cause of a failed
  // write.
  errno = 0;
  // printf may only fill the buffer, so a full disk or a closed pipe can first show up in the
  // flush.
  const bool written = std::printf("%s\n", object.c_str()) >= 0 && std::fflush(stdout) == 0 &&
                       !std::ferror(stdout);
  if (written) return exitCode;
  const int error = errno;
  std::fprintf(stderr, "vandrel: the --json report could not be written to standard output%s%s\n",
               error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  // An earlier failure keeps its own code; only a success turns into 1, so that a script does not
  // take a lost report for a good run.
  return exitCode != 0 ? exitCode : 1;
}

}  // namespace vandrel_cli
