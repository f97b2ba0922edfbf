// Small platform services: text conversion and the millisecond clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A zero-terminated UTF-16 string in UTF-8, or why it has none.
struct Utf8Conversion {
  std::string text;     // empty when there is a problem
  std::string problem;  // "" when converted (also for null); else the reason, as in
                        // "holds an unpaired UTF-16 surrogate at position 3" or
                        // "is longer than 1023 bytes in UTF-8"
};

// Converts `text` when its UTF-8 form fits in `capacity` bytes with its terminating zero.
Utf8Conversion ConvertUtf16(const char16_t* text, size_t capacity);

// ConvertUtf16's text: empty for a null pointer, an unpaired surrogate, or a result that
// does not fit.
std::string Utf16ToUtf8(const char16_t* text, size_t capacity);

// Milliseconds of a monotonic clock, truncated to 32 bits: differences of two readings
// taken as unsigned stay right across the wrap-around.
uint32_t MilliClock();
