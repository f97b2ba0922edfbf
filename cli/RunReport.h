// What a finished run tells the user and scripts: the meaning of the library's status
// codes, the command's exit status, and the --json summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TimeRange.h"

namespace vandrel_cli {

struct RunSummary {
  int32_t status = 0;           // GetStatus at the end
  int signal = 0;               // the signal that stopped the run, or 0
  double elapsedSeconds = 0.0;
  uint64_t outputBytes = 0;     // size of the output file, 0 when there is none
  // The output is not a regular file (a FIFO, a device): outputBytes says nothing of what
  // went into it.
  bool sizeUnknown = false;
  std::string output;
  std::string message;          // the result line for people, without the program name
  // What made the status, when the command knows: "" or a line. For status 2 it replaces
  // the meaning ("no picture could be decoded from input x.mkv").
  std::string cause;
  // The output's streams as the library describes the finished file.
  struct Stream {
    int32_t index = 0;
    std::string type;      // "video", "audio", ...
    std::string codec;
    std::string language;  // "" when the file gives none
  };
  std::vector<Stream> streams;
  std::optional<ResolvedRange> range;  // the part of the source transcoded, when given
};

// A command that ended before a job ran, or after it without its output in place: a bad
// command line, a refused overwrite, an input that cannot be opened.
struct EarlyExit {
  int exitCode = 2;
  std::optional<int32_t> status;  // the library status of the stage that failed, if any
  std::string meaning;            // "bad command line" and the like
  std::string message;            // one line, without the program name
  std::string output;             // empty when the command line named none
};

// The exit for a failure of the stage the library numbers `status` (2 the input, 3 the
// output), found by the command itself; its meaning is the status's.
EarlyExit StageFailure(int32_t status, const std::string& message, const std::string& output);

// "input could not be opened" and so on; "success" for 0.
std::string StatusMeaning(int32_t status);

// 0 on success; the status itself for 2 to 6; 128 + the signal for a run stopped by one
// (a failure status takes precedence); 1 for a status the command does not know.
int ExitCodeFor(const RunSummary& summary);

// "SIGINT" and the like.
std::string SignalName(int signal);

// "interrupted" for a job a signal stopped cleanly, the cause for status 2 when there is one
// (an input that opened but gave no picture), else StatusMeaning.
std::string RunMeaning(const RunSummary& summary);

// One JSON object on one line: status, meaning, exit_code, interrupted, signal,
// elapsed_seconds, output, output_bytes, message, streams (the output's, each with index,
// type, codec and language), and after them, for a run of part of the source only, range
// (start_seconds, end_seconds: null for the end of the source). Both forms have the same
// keys otherwise; an early exit has a null status
// when no stage failed, a null output when none was named, and null streams.
std::string JsonSummary(const RunSummary& summary);
std::string JsonSummary(const EarlyExit& exit);

// Says the early exit's line on standard error, prints its JSON object on standard output
// when `json`, and returns its exit status (see PrintJsonReport).
int ReportEarlyExit(const EarlyExit& exit, bool json);

// Prints `object` and a newline on standard output and returns `exitCode`; when the object
// cannot be written (standard output closed, full, or its reader gone) says so on standard
// error and returns `exitCode`, or 1 when that was 0: a script must not take a lost report
// for a success.
int PrintJsonReport(const std::string& object, int exitCode);

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace vandrel_cli
