/*
 * Looks at the two paths of a transcode before the work starts and turns the first problem found
 * into an exit code and a one-line message. CheckPaths goes through the checks in order: length
 * and encoding of each path, then the input, then whether both name one file, then the output and
 * its folder. These checks only query the file system; they open and create nothing. ToUtf16
 * serves as the encoding check, with its result thrown away, and as the conversion.
 */
#include "PathChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vandrel_cli {
namespace {

namespace fs = std::filesystem;

std::optional<PathProblem> CheckInput(const std::string& input) {
  struct stat info {};
  if (stat(input.c_str(), &info) != 0) {
    if (errno == ENOENT) return PathProblem{2, "input file not found: " + input};
    return PathProblem{2, "cannot open input " + input + ": " + std::strerror(errno)};
  }
  if (S_ISDIR(info.st_mode)) return PathProblem{2, "input is a folder, not a file: " + input};
  if (access(input.c_str(), R_OK) != 0) {
    return PathProblem{2, "cannot read input " + input + ": " + std::strerror(errno)};
  }
  return std::nullopt;
}

bool SameFile(const std::string& input, const std::string& output) {
  struct stat in {}, out {};
  // Device and inode together identify a file, so hard and symbolic links to the input are caught
  // too. This needs both paths to exist; an output not created yet is compared by path instead.
  if (stat(input.c_str(), &in) == 0 && stat(output.c_str(), &out) == 0) {
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
  }
  std::error_code ignored;
  const fs::path a = fs::weakly_canonical(input, ignored);
  const fs::path b = fs::weakly_canonical(output, ignored);
  // A failed canonicalisation yields an empty path; without the emptiness test two failures would
  // count as the same file.
  return !a.empty() && a == b;
}

std::optional<PathProblem> CheckOutputFolder(const std::string& output) {
  struct stat info {};
  if (stat(output.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) {
      return PathProblem{3, "output could not be set up: " + output + " is a folder"};
    }
    // An existing file (or /dev/stdout) is written in place: its folder does not matter.
    if (access(output.c_str(), W_OK) == 0) return std::nullopt;
  }
  const fs::path parent = fs::path(output).parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return PathProblem{3, "output could not be set up: folder " + folder + " does not exist"};
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return PathProblem{3, "output could not be set up: cannot write to folder " + folder + ": " +
                              std::strerror(errno)};
  }
  return std::nullopt;
}

// Decodes one UTF-8 sequence at text[i]; advances i. nullopt when malformed.
std::optional<char32_t> DecodeOne(const std::string& text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return static_cast<char32_t>(lead);
  }
  int extra = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) extra = 1, code = lead & 0x1F, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0) extra = 2, code = lead & 0x0F, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0) extra = 3, code = lead & 0x07, minimum = 0x10000;
  else return std::nullopt;
  // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
  // text stops here, before any read past it.
  if (i + extra >= text.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values past the Unicode range,
  // and surrogates.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  i += extra + 1;
  return code;
}

}  // namespace

std::optional<PathProblem> CheckPaths(const std::string& input, const std::string& output) {
  for (const std::string* path : {&input, &output}) {
    if (path->size() > kMaxPathBytes) {
      return PathProblem{2, "path longer than " + std::to_string(kMaxPathBytes) + " bytes: " +
                                path->substr(0, 60) + "..."};
    }
    if (!ToUtf16(*path)) return PathProblem{2, "path is not valid UTF-8: " + *path};
  }
  if (auto problem = CheckInput(input)) {
    problem->aboutInput = true;
    return problem;
  }
  // Must precede the folder check, which would accept a writable input as an output.
  if (SameFile(input, output)) {
    return PathProblem{2, "the output " + output + " is the input file itself", false, true};
  }
  return CheckOutputFolder(output);
}

std::optional<std::u16string> ToUtf16(const std::string& utf8) {
  std::u16string result;
  for (size_t i = 0; i < utf8.size();) {
    const auto code = DecodeOne(utf8, i);
    if (!code) return std::nullopt;
    if (*code >= 0x10000) {
      // Splits the 20 bits above 0x10000 into a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      const char32_t v = *code - 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(*code));
    }
  }
  return result;
}

}  // namespace vandrel_cli
