// Platform helpers: UTF-16 to UTF-8, the millisecond clock, the re-entrant lock.
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// Checks the conversion of null-terminated UTF-16 to UTF-8 and the millisecond clock. The
// conversion returns an empty string for null, for invalid text and for a result that does not
// fit, so its callers cannot tell these from empty input. The capacity counts bytes of UTF-8,
// terminator included.
constexpr size_t kPathCapacity = 1024;

TEST(Utf16ToUtf8Test, ConvertsOrGivesEmptyForInvalidText) {
  struct Case {
    const char* name;
    std::u16string input;
    std::string expected;
  };
  // One unpaired surrogate empties the whole result, valid letters included. The pair D83D DE00 is
  // U+1F600, four bytes. The emoji's expected text is split before "b" because the hex escape
  // would otherwise take that letter as a digit.
  const Case cases[] = {
      {"ascii", u"/tmp/in put.mp4", "/tmp/in put.mp4"},
      {"empty", u"", ""},
      {"latin", u"caf\u00e9", "caf\xc3\xa9"},
      {"two-byte bounds", u"\u0080\u07ff", "\xc2\x80\xdf\xbf"},
      {"japanese", u"\u65e5\u672c.mkv", "\xe6\x97\xa5\xe6\x9c\xac.mkv"},
      {"three-byte bounds", u"\u0800\uffff", "\xe0\xa0\x80\xef\xbf\xbf"},
      {"emoji (surrogate pair)", u"a\U0001F600b", "a\xf0\x9f\x98\x80" "b"},
      {"highest code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
      {"high surrogate at the end", {u'a', char16_t(0xD83D)}, ""},
      {"high surrogate before a letter", {char16_t(0xD83D), u'a'}, ""},
      {"two high surrogates", {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, ""},
      {"low surrogate alone", {u'a', char16_t(0xDE00), u'b'}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.input.c_str(), kPathCapacity), c.expected) << c.name;
  }
}

TEST(Utf16ToUtf8Test, NullGivesEmpty) {
  EXPECT_EQ(Utf16ToUtf8(nullptr, kPathCapacity), "");
}

TEST(Utf16ToUtf8Test, ResultMustFitWithItsTerminator) {
  struct Case {
    const char* name;
    std::u16string input;
    size_t expectedSize;  // 0: does not fit
  };
  // 341 letters of three bytes make 1023, which leaves one byte for the terminator; 1020 + 4 makes
  // 1024 and leaves none, while 1019 + 4 fits.
  const Case cases[] = {
      {"1023 ascii", std::u16string(1023, u'a'), 1023},
      {"1024 ascii", std::u16string(1024, u'a'), 0},
      {"341 three-byte", std::u16string(341, u'\u65e5'), 1023},
      {"a two-byte letter crossing the end", std::u16string(341, u'\u65e5') + u"\u00e9", 0},
      {"a pair crossing the end", std::u16string(1020, u'a') + u"\U0001F600", 0},
      {"a pair at the end", std::u16string(1019, u'a') + u"\U0001F600", 1023},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.input.c_str(), kPathCapacity).size(), c.expectedSize) << c.name;
  }
}

TEST(MilliClockTest, CountsMilliseconds) {
  const uint32_t start = MilliClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Unsigned subtraction stays right when the counter wraps: from 4294967290 to 24 is 30.
  const uint32_t elapsed = MilliClock() - start;
  EXPECT_GE(elapsed, 30u);
  // Loose enough for a late wake-up, yet a clock counting microseconds would show at least 30000.
  EXPECT_LT(elapsed, 10000u);
}

}  // namespace
