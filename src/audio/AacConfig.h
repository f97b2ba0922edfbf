// The few fields of an AAC stream's configuration that say which packets it can carry: the
// audio object type (2 is AAC-LC), the sampling frequency index and the channel
// configuration, as an ADTS header and an AudioSpecificConfig both give them. Two streams
// whose fields are equal decode each other's raw packets; a stream configured by its first
// ADTS header (what a muxer's ADTS-to-raw conversion does) takes packets whose headers
// agree with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AacConfig {
  int objectType = 0;  // 1 Main, 2 LC, 3 SSR, 4 LTP, 5 SBR, 29 PS ...
  int rateIndex = 0;   // 0..12: 96000 .. 7350 Hz; 15: an explicit rate
  int channels = 0;    // the channel configuration: 1..7, 0 for one given in the stream

  bool operator==(const AacConfig& other) const {
    return objectType == other.objectType && rateIndex == other.rateIndex &&
           channels == other.channels;
  }
  bool operator!=(const AacConfig& other) const { return !(*this == other); }
};

// The ADTS header's size without and with its CRC.
constexpr size_t kAdtsHeaderSize = 7;

// True when `data` starts with an ADTS header (its sync word and layer 0).
bool StartsWithAdts(const uint8_t* data, size_t size);
// The configuration an ADTS header at `data` gives; false when there is none.
bool ParseAdtsHeader(const uint8_t* data, size_t size, AacConfig* config);
// The configuration at the start of an AudioSpecificConfig; false when it is too short or
// names its rate or object type in an escaped form.
bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, AacConfig* config);
// Writes the 7 bytes of an ADTS header without CRC for a raw packet of `payload` bytes in
// `config`; false when the configuration or size does not fit one.
bool WriteAdtsHeader(const AacConfig& config, size_t payload, uint8_t header[kAdtsHeaderSize]);

// The rate of a sampling frequency index, 0 for none.
int AacRateOf(int rateIndex);
// "AAC-LC 44100 Hz stereo": what a log line says of `config`.
std::string AacConfigText(const AacConfig& config);
