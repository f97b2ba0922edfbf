// Small platform services: text conversion and the millisecond clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Converts a zero-terminated UTF-16 string to UTF-8. Returns an empty string for a null
// pointer, an unpaired surrogate, or a result that does not fit in `capacity` bytes with
// its terminating zero.
std::string Utf16ToUtf8(const char16_t* text, size_t capacity);

// Milliseconds of a monotonic clock, truncated to 32 bits: differences of two readings
// taken as unsigned stay right across the wrap-around.
uint32_t MilliClock();
