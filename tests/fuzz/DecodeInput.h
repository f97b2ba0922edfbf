// Feeds one in-memory container file through the decoder and the converter, the way a
// transcode would: open, describe, configure with borders, decode every picture.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the number of pictures decoded (-1 when the input did not open).
int DecodeInput(const uint8_t* data, size_t size);
