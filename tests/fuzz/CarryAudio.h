// Feeds the audio packets of one in-memory container file through the audio carrier, the
// way a transcode would: every audio stream chosen, copied or encoded to AAC (the first byte
// picks the mode and the output container), the output muxed into memory and thrown away,
// the video's end moving on with the packets read.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the number of packets handed to the carrier (-1 when the input did not open).
int CarryAudio(const uint8_t* data, size_t size);
