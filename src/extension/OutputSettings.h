// What the host's options ask of one job's output, as taken when the job was started.
// The defaults are the output the library writes without the extension.
#pragma once

struct OutputSettings {
  bool mp4Faststart = false;
  bool mp4Fragmented = false;
  bool copyMetadata = false;
  bool copyChapters = false;
};
