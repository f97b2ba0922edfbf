// The audio target: mutated container files whose audio packets go through the carrier.
#include "fuzz/CarryAudio.h"
#include "fuzz/FuzzEntry.h"

void FuzzOneInput(const uint8_t* data, size_t size) { CarryAudio(data, size); }
