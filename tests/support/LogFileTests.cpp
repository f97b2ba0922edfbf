// The logging library's output: where it goes, which level it takes from the environment,
// and the layout of each line. Each case runs a small program in its own process, since the
// settings are read once per process.
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::RunProgram;
using testing_support::ScratchDir;

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, so a run that logs nothing passes whether or
  // not it creates the file.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool AllDigits(const std::string& text) {
  // Empty text is refused, so std::stoi below gets at least one digit.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "YYYY-MM-DD HH:MM:SS.mmm": digits where the pattern has 'd', the rest literally.
bool IsTimeStamp(const std::string& text) {
  static const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd";
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

// Checks that a line reads "YYYY-MM-DD HH:MM:SS.mmm LEVEL [TAG] FILE:LINE TEXT" and gives
// "LEVEL [TAG] FILE TEXT", or an empty string when it does not.
std::string WithoutTimeAndLine(const std::string& line) {
  // The time stamp takes positions 0 to 22 and a space position 23, so the level starts at 24. On
  // a shorter line find simply returns npos, and the size check comes before any substr.
  const size_t levelEnd = line.find(' ', 24);
  if (line.size() < 24 || !IsTimeStamp(line.substr(0, 23)) || line[23] != ' ' ||
      levelEnd == std::string::npos || !AllDigits(line.substr(24, levelEnd - 24)))
    return {};
  const size_t tagEnd = line.find("] ", levelEnd);
  if (line.compare(levelEnd, 2, " [") != 0 || tagEnd == std::string::npos) return {};
  const size_t place = tagEnd + 2;
  const size_t placeEnd = line.find(' ', place);
  if (placeEnd == std::string::npos) return {};
  // Searching back from the space after the place finds the colon before the line number, not one
  // in the message. A colon before `place` belongs to the time stamp or tag, so the line is
  // refused.
  const size_t colon = line.rfind(':', placeEnd);
  if (colon == std::string::npos || colon < place ||
      !AllDigits(line.substr(colon + 1, placeEnd - colon - 1)) ||
      std::stoi(line.substr(colon + 1, placeEnd - colon - 1)) <= 0)
    return {};
  // "3 [LOGWR] LogWriter:12 failure 42" after the time becomes "3 [LOGWR] LogWriter failure 42".
  // With an empty file name the colon stands right at `place`, and the two spaces around it
  // remain, as in "3 [-]  untagged".
  return line.substr(24, place - 24) + line.substr(place, colon - place) + line.substr(placeEnd);
}

// The lines without time and line number, each checked for the layout.
std::vector<std::string> CheckedTexts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    const std::string text = WithoutTimeAndLine(line);
    if (text.empty()) {
      // The failure does not end the test, so the remaining lines are still checked and compared.
      ADD_FAILURE() << "line out of layout: " << line;
      continue;
    }
    texts.push_back(text);
  }
  return texts;
}

// The doubled backslash stands for a backslash and an n in the output: a line break inside a
// message is written as these two characters, which keeps one line per message.
const std::vector<std::string> kLevel3 = {
    "3 [LOGWR] LogWriter failure 42",
    "3 [LOGWR] LogWriter first line\\nsecond line",
    "3 [-]  untagged",
};
// In the order the program writes them; the case for level 6 picks from this list by index and
// leaves out the trace at 2.
const std::vector<std::string> kLevel7 = {
    "3 [LOGWR] LogWriter failure 42",
    "6 [LOGWR] LogWriter progress 0.5",
    "7 [LOGWR] LogWriter trace",
    "3 [LOGWR] LogWriter first line\\nsecond line",
    "3 [-]  untagged",
};

TEST(LogFileTest, LevelFromEnvironmentAndOneLinePerMessageInTheFile) {
  struct Case {
    const char* level;  // null: not set
    std::vector<std::string> expected;
  };
  // Text that is not a number, and an empty value, act like an unset level. Level 2 gives nothing
  // because the program's messages start at 3.
  const Case cases[] = {
      {nullptr, kLevel3},
      {"3", kLevel3},
      {"7", kLevel7},
      {"6", {kLevel7[0], kLevel7[1], kLevel7[3], kLevel7[4]}},
      {"2", {}},
      {"seven", kLevel3},
      {"", kLevel3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "(unset)");
    ScratchDir dir;
    const std::string file = dir.File("log.txt");
    // The inherited level is removed first, so the environment of the test run cannot change the
    // result; a case that sets one adds it afterwards.
    std::vector<std::string> argv{"env", "-u", "ORVANE_LOG_LEVEL", "ORVANE_LOG_FILE=" + file};
    if (c.level) argv.push_back(std::string("ORVANE_LOG_LEVEL=") + c.level);
    argv.push_back(LOG_WRITER_PATH);
    const auto result = RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "") << "nothing goes to standard error when a file is set";
    EXPECT_EQ(CheckedTexts(Lines(ReadFile(file))), c.expected);
  }
}

TEST(LogFileTest, FileIsAppendedTo) {
  ScratchDir dir;
  const std::string file = dir.File("log.txt");
  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the program starts.
  std::ofstream(file) << "earlier line\n";
  const auto result = RunProgram({"env", "-u", "ORVANE_LOG_LEVEL", "ORVANE_LOG_FILE=" + file,
                                  LOG_WRITER_PATH});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1 + kLevel3.size());
  EXPECT_EQ(lines[0], "earlier line");
}

TEST(LogFileTest, StandardErrorWhenNoFileIsSetOrTheFileCannotBeOpened) {
  // "-u" is only a marker for removing the variable, which takes two arguments to env; the other
  // entries are assignments passed as they stand.
  for (const std::string setting : {"-u", "ORVANE_LOG_FILE=/nonexistent-dir/log.txt", "ORVANE_LOG_FILE="}) {
    SCOPED_TRACE(setting);
    std::vector<std::string> argv{"env", "-u", "ORVANE_LOG_LEVEL"};
    if (setting == "-u") {
      argv.insert(argv.end(), {"-u", "ORVANE_LOG_FILE"});
    } else {
      argv.push_back(setting);
    }
    argv.push_back(LOG_WRITER_PATH);
    const auto result = RunProgram(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(CheckedTexts(Lines(result.output)), kLevel3);
  }
}

}  // namespace
