// What one job asks of its sound: which of the source's audio streams are carried, and how.
// The defaults carry none, as the library does without the extension.
#pragma once

#include <cstdint>

// What happens to the source's audio (option "audio").
enum class AudioMode {
  kNone,  // video only
  kCopy,  // the source's packets as they are, for streams whose codec the container takes
  kAac,   // decoded, resampled where needed and encoded to AAC
  kAuto,  // copied where the container takes the codec, AAC otherwise
};

// AAC's bit rate when the host sets none (option "audio.bitrate"), per stream.
inline constexpr int64_t kDefaultAudioBitrate = 160000;

struct AudioSettings {
  AudioMode mode = AudioMode::kNone;
  int64_t bitrate = kDefaultAudioBitrate;  // of each stream encoded to AAC
  bool allStreams = false;  // every audio stream; else the default audio stream only
};
