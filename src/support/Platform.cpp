/*
 * Converts UTF-16 one code point at a time, joining surrogate pairs before encoding, and stops at
 * the first problem. Utf16ToUtf8 keeps only the text, so its callers cannot tell a failure from an
 * empty string. The clock shares no state with the conversion.
 */
#include "support/Platform.h"

#include <chrono>

namespace {

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

Utf8Conversion ConvertUtf16(const char16_t* text, size_t capacity) {
  Utf8Conversion out;
  if (!text) return out;
  const auto fail = [&out](std::string problem) {
    out.text.clear();
    out.problem = std::move(problem);
    return out;
  };
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    const size_t position = static_cast<size_t>(p - text);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // After a last lone high surrogate, p[1] is the terminating zero, which fails the range
      // check, so nothing beyond it is read.
      const char32_t low = p[1];
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail("holds an unpaired UTF-16 surrogate at position " + std::to_string(position));
      }
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail("holds an unpaired UTF-16 surrogate at position " + std::to_string(position));
    }
    AppendUtf8(out.text, c);
    // One byte is kept for the terminating zero: four ASCII letters need a capacity of 5.
    if (out.text.size() + 1 > capacity) {
      return fail("is longer than " + std::to_string(capacity - 1) + " bytes in UTF-8");
    }
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, size_t capacity) {
  return ConvertUtf16(text, capacity).text;
}

uint32_t MilliClock() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
