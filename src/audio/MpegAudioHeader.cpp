#include "audio/MpegAudioHeader.h"

namespace {
constexpr int kMpeg1Rates[] = {44100, 48000, 32000};
}  // namespace

bool ParseMpegAudioHeader(const uint8_t* data, size_t size, MpegAudioFormat* format) {
  // 11 sync bits, the version (0: 2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1) and a layer
  // other than the reserved 0.
  if (!data || size < 4 || data[0] != 0xFF || (data[1] & 0xE0) != 0xE0) return false;
  const int version = (data[1] >> 3) & 3;
  const int layer = (data[1] >> 1) & 3;
  const int rateIndex = (data[2] >> 2) & 3;
  if (version == 1 || layer == 0 || rateIndex == 3) return false;
  // MPEG-2 halves MPEG-1's rates, MPEG-2.5 quarters them.
  const int divisor = version == 3 ? 1 : version == 2 ? 2 : 4;
  format->rate = kMpeg1Rates[rateIndex] / divisor;
  format->channels = (data[3] >> 6) == 3 ? 1 : 2;
  return true;
}
