#include "AnnexB.h"

namespace nvcuvenc {
namespace {

// Position of the next 00 00 01 at or after `from`, or the size when there is none.
size_t FindStartCode(std::span<const uint8_t> s, size_t from) {
  for (size_t i = from; i + 2 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return s.size();
}

bool IsParameterSet(std::span<const uint8_t> unit) {
  return NalType(unit) == kNalSps || NalType(unit) == kNalPps;
}

}  // namespace

std::vector<std::span<const uint8_t>> SplitNalUnits(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  size_t code = FindStartCode(stream, 0);
  while (code < stream.size()) {
    const size_t begin = code + 3;
    const size_t next = FindStartCode(stream, begin);
    size_t end = next;
    // A zero before the next start code belongs to a four-byte start code; trailing zero
    // bytes of a unit are not part of it either.
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) units.push_back(stream.subspan(begin, end - begin));
    code = next;
  }
  return units;
}

std::vector<uint8_t> ParameterSetsAnnexB(std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  for (auto unit : SplitNalUnits(stream)) {
    if (!IsParameterSet(unit)) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::vector<uint8_t> ParameterSetsLengthPrefixed(std::span<const uint8_t> stream) {
  std::vector<uint8_t> out;
  for (auto unit : SplitNalUnits(stream)) {
    if (!IsParameterSet(unit)) continue;
    if (unit.size() > 0xFFFF) return {};
    out.push_back(static_cast<uint8_t>(unit.size() >> 8));
    out.push_back(static_cast<uint8_t>(unit.size() & 0xFF));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

bool HasSps(std::span<const uint8_t> stream) {
  for (auto unit : SplitNalUnits(stream)) {
    if (NalType(unit) == kNalSps) return true;
  }
  return false;
}

}  // namespace nvcuvenc
