// The rate and channels an MPEG audio frame (Layer I, II or III, MPEG-1, 2 and 2.5) says in
// its header. Every frame carries them, and a decoder follows them, so a stream that changes
// rate midway decodes at the new rate although the container names the first.
#pragma once

#include <cstddef>
#include <cstdint>

struct MpegAudioFormat {
  int rate = 0;
  int channels = 0;  // 1 for mono, else 2

  bool operator==(const MpegAudioFormat& other) const {
    return rate == other.rate && channels == other.channels;
  }
  bool operator!=(const MpegAudioFormat& other) const { return !(*this == other); }
};

// The format the frame header at `data` gives; false when there is no valid header.
bool ParseMpegAudioHeader(const uint8_t* data, size_t size, MpegAudioFormat* format);
