/*
 * Unpacks the bit fields of an ADTS header or an AudioSpecificConfig into an AacConfig, and packs
 * one back into ADTS. The parsers and the writer share the rate table's size as the bound on a
 * valid rate index. Nothing is kept between calls, so the functions can be used in any order.
 */
#include "audio/AacConfig.h"

namespace {
// The position is the sampling frequency index, so the order must stay: index 4 is 44100.
constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                          22050, 16000, 12000, 11025, 8000,  7350};
constexpr int kRateCount = static_cast<int>(sizeof kRates / sizeof kRates[0]);
// 13 bits of frame length, header included.
constexpr size_t kMaxAdtsFrame = (1u << 13) - 1;
}  // namespace

// The mask 0xF6 skips the version bit and the CRC flag, so both 0xFF 0xF1 and 0xFF 0xF9 pass.
bool StartsWithAdts(const uint8_t* data, size_t size) {
  // 12 sync bits, then the MPEG version, and a layer of 0.
  return data && size >= kAdtsHeaderSize && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
}

// A rate index of 13 to 15 also returns false, but by then the fields of `config` have been
// overwritten.
bool ParseAdtsHeader(const uint8_t* data, size_t size, AacConfig* config) {
  if (!StartsWithAdts(data, size)) return false;
  // The profile is the object type less one.
  config->objectType = (data[2] >> 6) + 1;
  config->rateIndex = (data[2] >> 2) & 0x0F;
  config->channels = ((data[2] & 0x01) << 2) | (data[3] >> 6);
  return config->rateIndex < kRateCount;
}

bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, AacConfig* config) {
  if (!data || size < 2) return false;
  // Bytes 0x12 0x10 give object type 2, rate index 4 (44100 Hz) and channels 2.
  config->objectType = data[0] >> 3;
  config->rateIndex = ((data[0] & 0x07) << 1) | (data[1] >> 7);
  config->channels = (data[1] >> 3) & 0x0F;
  // 31: the object type follows in 6 more bits; 15: the rate follows in 24.
  return config->objectType != 31 && config->rateIndex < kRateCount;
}

// The profile has two bits and the channels three, hence the limits 4 and 7; the payload may be at
// most 8184 bytes.
bool WriteAdtsHeader(const AacConfig& config, size_t payload, uint8_t header[kAdtsHeaderSize]) {
  const size_t length = payload + kAdtsHeaderSize;
  if (config.objectType < 1 || config.objectType > 4 || config.rateIndex >= kRateCount ||
      config.channels < 1 || config.channels > 7 || length > kMaxAdtsFrame) {
    return false;
  }
  const unsigned profile = static_cast<unsigned>(config.objectType - 1);
  const unsigned rate = static_cast<unsigned>(config.rateIndex);
  const unsigned channels = static_cast<unsigned>(config.channels);
  // Sync word, MPEG-4, layer 0, no CRC; one raw data block; the buffer fullness of a
  // variable rate (all ones).
  header[0] = 0xFF;
  header[1] = 0xF1;
  header[2] = static_cast<uint8_t>((profile << 6) | (rate << 2) | (channels >> 2));
  // The length is split 2, 8 and 3 bits over three bytes: a payload of 100 makes 107, stored as 0,
  // 13 and 3.
  header[3] = static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11));
  header[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
  header[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  header[6] = 0xFC;
  return true;
}

int AacRateOf(int rateIndex) {
  return rateIndex >= 0 && rateIndex < kRateCount ? kRates[rateIndex] : 0;
}

// A rate index outside the table reads as "0 Hz".
std::string AacConfigText(const AacConfig& config) {
  std::string type;
  switch (config.objectType) {
    case 1: type = "AAC Main"; break;
    case 2: type = "AAC-LC"; break;
    case 3: type = "AAC SSR"; break;
    case 4: type = "AAC LTP"; break;
    case 5: type = "HE-AAC"; break;
    case 29: type = "HE-AAC v2"; break;
    default: type = "AAC object type " + std::to_string(config.objectType); break;
  }
  const std::string channels = config.channels == 1   ? "mono"
                               : config.channels == 2 ? "stereo"
                                                      : "channel configuration " +
                                                            std::to_string(config.channels);
  return type + " " + std::to_string(AacRateOf(config.rateIndex)) + " Hz " + channels;
}
