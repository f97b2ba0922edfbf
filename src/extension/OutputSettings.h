// What the host's options ask of one job's output, as taken when the job was started.
// The defaults are the output the library writes without the extension.
#pragma once

#include <cstdint>

#include "support/NvEncApi.h"

struct OutputSettings {
  bool mp4Faststart = false;
  bool mp4Fragmented = false;
  bool copyMetadata = false;
  bool copyChapters = false;
  // How the encoder spends its effort, as the encoder library's ids 1005 .. 1007 take it.
  int32_t quality = 23;
  int32_t preset = NV_PRESET_VERYFAST;
  int32_t tune = NV_TUNE_NONE;
};
