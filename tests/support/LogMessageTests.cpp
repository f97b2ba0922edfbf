// The message class: what it hands to the logger, and the references it takes.
#include "FakeLogger.h"
#include "support/LogMessage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using support_tests::FakeLogger;

// Runs Orvane::CLogMsgMultibyte against a FakeLogger that records the calls reaching it. Text
// gathers through << and is written when the message is destroyed, so the tests hold the message
// in an inner block or a temporary and look at the logger afterwards.
TEST(LogMessageTest, HandsItsTextToTheLoggerThenDropsItsReference) {
  FakeLogger logger;
  {
    Orvane::CLogMsgMultibyte message(&logger, 6, "NVDEC", "VideoDecoder", 42);
    EXPECT_EQ(logger.references, 1);
    message << "End of input " << 3;
    EXPECT_TRUE(logger.writes.empty()) << "written before the message went away";
  }
  EXPECT_EQ(logger.events, (std::vector<std::string>{"AddRef", "Write", "Release"}));
  EXPECT_EQ(logger.references, 0);
  // Stops the test here when nothing was written, since writes[0] below needs an element.
  ASSERT_EQ(logger.writes.size(), 1u);
  const auto& w = logger.writes[0];
  EXPECT_EQ(w.level, 6);
  EXPECT_EQ(w.tag, "NVDEC");
  EXPECT_EQ(w.text, "End of input 3");
  EXPECT_EQ(w.file, "VideoDecoder");
  EXPECT_EQ(w.line, 42);
}

TEST(LogMessageTest, NullOrEmptyTagGivesNullTagAndNullFileGivesEmptyFile) {
  struct Case {
    const char* tag;
    const char* file;
    // nullopt means the logger got a null tag pointer; an empty tag must arrive that way too, not
    // as "".
    std::optional<std::string> expectedTag;
    std::string expectedFile;
  };
  const Case cases[] = {
      {nullptr, "VideoEncoder", std::nullopt, "VideoEncoder"},
      {"", "VideoEncoder", std::nullopt, "VideoEncoder"},
      {"NVENC", nullptr, "NVENC", ""},
      {nullptr, nullptr, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    FakeLogger logger;
    { Orvane::CLogMsgMultibyte(&logger, 3, c.tag, c.file, 7) << "x"; }
    ASSERT_EQ(logger.writes.size(), 1u);
    EXPECT_EQ(logger.writes[0].tag, c.expectedTag);
    EXPECT_EQ(logger.writes[0].file, c.expectedFile) << "null file must arrive as a string";
  }
}

TEST(LogMessageTest, WithoutLoggerWritesNothing) {
  Orvane::CLogMsgMultibyte message(nullptr, 3, "NVTRN", "VideoTranscoder", 1);
  message << "dropped " << 1.5;
  // The text still gathers when there is no logger to take it.
  EXPECT_EQ(message.str(), "dropped 1.5");
}

TEST(LogMessageTest, NumbersUseTheStreamsDefaultFormatWithoutSeparators) {
  FakeLogger logger;
  {
    Orvane::CLogMsgMultibyte message(&logger, 7, "T", "F", 1);
    // 4000000000 is above the int32_t maximum of 2147483647 and -9000000000 needs 64 bits, so a
    // narrowing overload would show here. Floating values keep six significant digits: 2.0 / 3
    // gives 0.666667.
    message << "Size " << int32_t{-7} << "x" << uint32_t{4000000000u} << "," << int64_t{-9000000000}
            << " " << 1.0f / 3 << " " << 2.0 / 3 << " " << 1e20 << " " << 1024.0f;
  }
  ASSERT_EQ(logger.writes.size(), 1u);
  EXPECT_EQ(logger.writes[0].text, "Size -7x4000000000,-9000000000 0.333333 0.666667 1e+20 1024");
}

}  // namespace
