// Helpers for H.264 byte streams in Annex B form (NAL units behind 00 00 01 or
// 00 00 00 01 start codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nvcuvenc {

// Splits an Annex B buffer into its NAL units (without start codes). Bytes before the
// first start code are ignored.
std::vector<std::span<const uint8_t>> SplitNalUnits(std::span<const uint8_t> stream);

// nal_unit_type of a unit (0 for an empty one).
inline int NalType(std::span<const uint8_t> unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

inline constexpr int kNalSps = 7;
inline constexpr int kNalPps = 8;

// The SPS and PPS units of `stream`, each again behind a four-byte start code; used to put
// the parameter sets in front of key pictures.
std::vector<uint8_t> ParameterSetsAnnexB(std::span<const uint8_t> stream);

// The SPS and PPS units of `stream`, each behind its length as two big-endian bytes.
// Empty when a unit is longer than 65535 bytes.
std::vector<uint8_t> ParameterSetsLengthPrefixed(std::span<const uint8_t> stream);

// True when `stream` holds an SPS unit.
bool HasSps(std::span<const uint8_t> stream);

}  // namespace nvcuvenc
