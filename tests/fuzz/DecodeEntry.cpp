// The decoder target: mutated container files through the decoder and the converter.
#include "fuzz/DecodeInput.h"
#include "fuzz/FuzzEntry.h"

void FuzzOneInput(const uint8_t* data, size_t size) { DecodeInput(data, size); }
