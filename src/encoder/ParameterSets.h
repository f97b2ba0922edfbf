// The encoder library hands out its parameter sets (SPS, PPS) each after a 16-bit
// big-endian length; containers with global headers take them as H.264 Annex B units.
#pragma once

#include <cstdint>

// Writes each unit of `units` (the first `count` bytes, at most 256) to `out` after a
// 4-byte start code and returns the bytes written. A unit that runs past the count or does
// not fit into the `capacity` bytes of `out` is left out, together with everything after
// it: a cut parameter set would be a broken one.
int32_t ParameterSetsToAnnexB(const uint8_t* units, int32_t count, uint8_t* out,
                              int32_t capacity);
