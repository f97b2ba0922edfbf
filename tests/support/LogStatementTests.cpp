// The per-message sequence behind VLOG, against the real logging library.
#include "common/TestSupport.h"
#include "support/Log.h"

#include <orvane/Testing.h>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

// Checks what a VLOG statement does from end to end: whether the logger's level admits it, what
// the message carries, which references it takes and what happens when createLogger fails. VLOG
// picks up the two constants below as the message's tag and source. A LogCapture has to be alive
// before the statement runs; it sets the logger's level and collects what arrives.
constexpr const char* kLogTag = "TSTLG";
constexpr const char* kLogSource = "LogStatementTests";

using testing_support::LogCapture;

// Counts how often it is formatted.
struct Formatted {
  // Points at the test's own counter, because operator<< gets a const temporary that is gone after
  // the statement.
  int* count;
};
std::ostream& operator<<(std::ostream& out, const Formatted& f) {
  ++*f.count;
  return out << "formatted";
}

// One message of each level in use: a failure, a progress report, a trace.
int LogOneOfEach(int value) {
  VLOG(3) << "failure " << value;
  VLOG(6) << "progress " << value;
  VLOG(7) << "trace " << value;
  // Lets callers see that logging leaves the code around it alone: 4 must give 8 at every level.
  return value * 2;
}

// A snapshot: the initializers read both counters when an object is made, so two objects subtract
// to what happened between them.
struct References {
  int64_t taken = orvaneTestingReferencesTaken();
  int64_t dropped = orvaneTestingReferencesDropped();
};

// Makes createLogger fail while it lives.
class FailingCreateLogger {
 public:
  // The setter returns the result it replaces, which the destructor puts back even when a test
  // leaves early.
  FailingCreateLogger() : previous_(orvaneTestingSetCreateResult(-1)) {}
  ~FailingCreateLogger() { orvaneTestingSetCreateResult(previous_); }

 private:
  int32_t previous_;
};

TEST(LogStatementTest, LoggerLevelDecidesWhichMessagesArrive) {
  struct Case {
    int32_t level;
    std::vector<int32_t> received;
  };
  // A message arrives when its level is at most the logger's: 5 admits 3 but neither 6 nor 7.
  const Case cases[] = {{2, {}}, {3, {3}}, {5, {3}}, {6, {3, 6}}, {7, {3, 6, 7}}};
  for (const Case& c : cases) {
    LogCapture capture(c.level);
    EXPECT_EQ(LogOneOfEach(4), 8);
    std::vector<int32_t> levels;
    for (const auto& m : capture.Messages()) levels.push_back(m.level);
    EXPECT_EQ(levels, c.received) << "logger level " << c.level;
  }
}

TEST(LogStatementTest, MessageCarriesTagSourceAndLine) {
  LogCapture capture(7);
  // Names the line right below, so the VLOG must stay directly under this one.
  const int line = __LINE__ + 1;
  VLOG(6) << "Elapsed " << 12.5 << " ms, " << 3u << " frames";
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, 6);
  EXPECT_EQ(messages[0].tag, "TSTLG");
  EXPECT_EQ(messages[0].file, "LogStatementTests");
  EXPECT_EQ(messages[0].line, line);
  EXPECT_EQ(messages[0].text, "Elapsed 12.5 ms, 3 frames");
}

TEST(LogStatementTest, MessageTheLevelDoesNotAdmitIsNeverFormatted) {
  LogCapture capture(6);
  int formatted = 0;
  int evaluated = 0;
  auto sideEffect = [&] { return ++evaluated; };
  VLOG(7) << Formatted{&formatted} << sideEffect();
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(evaluated, 0);
  VLOG(6) << Formatted{&formatted} << sideEffect();
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.Messages().size(), 1u);
}

TEST(LogStatementTest, EveryReferenceTakenIsDropped) {
  struct Case {
    int32_t loggerLevel;
    int64_t referencesPerMessage;  // the caller's, plus the message's own when admitted
  };
  for (const Case c : {Case{2, 1}, Case{3, 2}}) {
    LogCapture capture(c.loggerLevel);
    // Made after the capture, so references taken while setting that up are not counted.
    const References before;
    VLOG(3) << "failure";
    const References after;
    EXPECT_EQ(after.taken - before.taken, c.referencesPerMessage) << "level " << c.loggerLevel;
    EXPECT_EQ(after.dropped - before.dropped, c.referencesPerMessage) << "level " << c.loggerLevel;
  }
}

TEST(LogStatementTest, FailingCreateLoggerChangesNothingAndWritesNothing) {
  LogCapture capture(7);
  ILogger* logger = nullptr;
  // Fetched while createLogger still works; inside the block below it could not be.
  ASSERT_EQ(createLogger(&logger), 0);
  const int32_t written = logger->GetWrittenCount();
  int formatted = 0;
  int result = 0;
  References before;
  References after;
  {
    FailingCreateLogger failing;
    before = References();
    result = LogOneOfEach(21);
    VLOG(3) << Formatted{&formatted};
    after = References();
  }
  EXPECT_EQ(result, 42);
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(capture.Messages().empty());
  EXPECT_EQ(logger->GetWrittenCount(), written);
  EXPECT_EQ(after.taken, before.taken);
  EXPECT_EQ(after.dropped, before.dropped);
  logger->Release();
  // Once createLogger works again, so does logging.
  VLOG(3) << "back";
  EXPECT_TRUE(capture.Contains("back"));
}

TEST(LogStatementTest, CallSiteIsOneStatement) {
  LogCapture capture(7);
  bool failed = true;
  if (failed)
    VLOG(3) << "taken";
  else
    VLOG(3) << "not taken";
  // This is the half that catches a VLOG expanding to a bare if: the else would bind to that inner
  // if, the whole statement would be skipped, and failed would stay true.
  if (!failed)
    VLOG(3) << "not taken either";
  else
    failed = false;
  EXPECT_FALSE(failed);
  ASSERT_EQ(capture.Messages().size(), 1u);
  EXPECT_EQ(capture.Messages()[0].text, "taken");
}

}  // namespace
