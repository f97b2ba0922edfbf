// What the command learns about the input before the transcode, to choose defaults: the
// stream the library will transcode, its picture size and pixel aspect, and its length.
// The library opens the input again on its own; this look is only for the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Options.h"

namespace vandrel_cli {

struct SourceInfo {
  std::vector<int32_t> videoStreams;  // container indices of every video stream
  int32_t streamIndex = -1;           // the stream to transcode
  int32_t width = 0;                  // coded picture size
  int32_t height = 0;
  Ratio sampleAspect{1, 1};           // 1:1 when the file does not say
  double durationSeconds = 0.0;       // 0 when unknown
  double frameRate = 0.0;             // pictures per second; 0 when unknown
};

// Opens `path` with libavformat. nullopt when it cannot be opened or has no video stream
// (the library then reports the failure itself). `requested` is the user's --stream; when
// it is unset the best video stream is chosen.
std::optional<SourceInfo> ProbeSource(const std::string& path, std::optional<int32_t> requested);

}  // namespace vandrel_cli
