// Checks of the input and output paths before a transcode starts, and their conversion to
// the UTF-16 form that the library takes.
#pragma once

#include <optional>
#include <string>

namespace vandrel_cli {

struct PathProblem {
  int exitCode;         // 2 for the input or a path the library cannot take, 3 for the output
  std::string message;  // one line, without the program name
  bool aboutInput = false;  // the input is missing or cannot be read
  bool outputIsInput = false;  // the output names the input file itself
};

// Longest path, in UTF-8 bytes, that the library stores (its buffer holds 1024 with the zero).
constexpr size_t kMaxPathBytes = 1023;

// The input must be a readable file; the output must not be the input (same file by
// inode or by canonical path) and must go into an existing, writable folder.
std::optional<PathProblem> CheckPaths(const std::string& input, const std::string& output);

// UTF-16 form of a UTF-8 path; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> ToUtf16(const std::string& utf8);

}  // namespace vandrel_cli
