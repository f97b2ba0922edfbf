// What the host's options ask of one job's output, as taken when the job was started.
// The defaults are the output the library writes without the extension.
#pragma once

#include <cstdint>

#include "audio/AudioSettings.h"
#include "binding/NvEncApi.h"
#include "decoder/PictureRange.h"

// Option "qpmin"'s default: the job's minimum quantisers 21, 24 and 28 for I, P and B
// pictures, as without the extension.
inline constexpr int32_t kJobQuantiserLevels = -1;

// Option "parallel": how many segment workers transcode one source side by side.
inline constexpr int32_t kParallelOff = 0;    // one stream, as without the extension
inline constexpr int32_t kParallelAuto = -1;  // as many as the source and the CPUs warrant

struct OutputSettings {
  bool mp4Faststart = false;
  bool mp4Fragmented = false;
  bool copyMetadata = false;
  bool copyChapters = false;
  // How the encoder spends its effort, as the encoder library's ids 1005 .. 1007 take it.
  int32_t quality = 23;
  int32_t preset = NV_PRESET_VERYFAST;
  int32_t tune = NV_TUNE_NONE;
  // The smallest quantiser any picture may take (option "qpmin"): kJobQuantiserLevels for
  // the job's own levels, 0 for none beyond the encoder's, else that quantiser.
  int32_t qpMinimum = kJobQuantiserLevels;
  // Pictures at the host's size made even (option "picture.exact_size"), not rounded to a
  // multiple of 16.
  bool exactSize = false;
  AudioMode audio = AudioMode::kNone;
  int64_t audioBitrate = kDefaultAudioBitrate;
  bool allAudioStreams = false;  // "audio.streams" all; else the default audio stream only
  SourceRange range;  // "range.start" and "range.end": the part of the source transcoded
  int32_t parallel = kParallelOff;  // kParallelOff, kParallelAuto or a number of workers
  // Set by the parallel job for its last segment, never by an option: a range that runs to
  // the source's end ends as the whole source does, with its last picture once more.
  bool repeatEnd = false;
  // Set by the parallel job for each segment, never by an option: the CPUs the segment's
  // decoder and encoder size their threads from, its share of the job's; 0: those the
  // process may use (cpubudget::UsableCpus).
  int32_t cpuBudget = 0;
};

// The settings' part that the job's audio reads.
inline AudioSettings AudioSettingsOf(const OutputSettings& settings) {
  return AudioSettings{settings.audio, settings.audioBitrate, settings.allAudioStreams};
}
