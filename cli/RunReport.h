// What a finished run tells the user and scripts: the meaning of the library's status
// codes, the command's exit status, and the --json summary.
#pragma once

#include <cstdint>
#include <string>

namespace vandrel_cli {

struct RunSummary {
  int32_t status = 0;           // GetStatus at the end
  int signal = 0;               // the signal that stopped the run, or 0
  double elapsedSeconds = 0.0;
  uint64_t outputBytes = 0;     // size of the output file, 0 when there is none
  std::string output;
};

// "input could not be opened" and so on; "success" for 0.
std::string StatusMeaning(int32_t status);

// 0 on success; the status itself for 2 to 6; 128 + the signal for a run stopped by one
// (a failure status takes precedence); 1 for a status the command does not know.
int ExitCodeFor(const RunSummary& summary);

// "SIGINT" and the like.
std::string SignalName(int signal);

// One JSON object on one line: status, meaning, exit_code, interrupted, signal,
// elapsed_seconds, output, output_bytes.
std::string JsonSummary(const RunSummary& summary);

// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace vandrel_cli
