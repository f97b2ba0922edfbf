// The logging library's output: where it goes, which level it takes from the environment,
// and the layout of each line. Each case runs a small program in its own process, since the
// settings are read once per process.
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing_support::RunProgram;
using testing_support::ScratchDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The texts of the lines, after checking that each has the layout
// "YYYY-MM-DD HH:MM:SS.mmm LEVEL [TAG] FILE:LINE TEXT".
std::vector<std::string> CheckedTexts(const std::vector<std::string>& lines) {
  static const std::regex layout(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\d+) \[([^\]]*)\] ([^ ]*):(\d+) (.*)$)");
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, layout)) {
      ADD_FAILURE() << "line out of layout: " << line;
      continue;
    }
    texts.push_back(m[1].str() + " [" + m[2].str() + "] " + m[3].str() + " " + m[5].str());
    EXPECT_GT(std::stoi(m[4].str()), 0) << line;
  }
  return texts;
}

const std::vector<std::string> kLevel3 = {
    "3 [LOGWR] LogWriter failure 42",
    "3 [LOGWR] LogWriter first line\\nsecond line",
    "3 [-]  untagged",
};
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
  std::ofstream(file) << "earlier line\n";
  const auto result = RunProgram({"env", "-u", "ORVANE_LOG_LEVEL", "ORVANE_LOG_FILE=" + file,
                                  LOG_WRITER_PATH});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1 + kLevel3.size());
  EXPECT_EQ(lines[0], "earlier line");
}

TEST(LogFileTest, StandardErrorWhenNoFileIsSetOrTheFileCannotBeOpened) {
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
