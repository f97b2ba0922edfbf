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
  // A range that ends as the whole source does, with its last picture once more (option
  // "range.repeat_end"; the parallel job sets it for its last segment).
  bool repeatEnd = false;
  // Set by the parallel job for its segments, never by an option: the CPUs of the whole
  // job, whose one encoder the segment's encoder decides picture types as (0: its own).
  int32_t decisionCpus = 0;
  // Set by the parallel job for its segments, never by an option: the container whose way
  // of showing a turned source the pictures follow (its output's; -1: the job's own).
  int32_t turnAs = -1;
  // Set by the parallel job for each segment, never by an option: the CPUs the segment's
  // decoder and encoder size their threads from, its share of the job's; 0: those the
  // process may use (cpubudget::UsableCpus).
  int32_t cpuBudget = 0;
};

// The settings' part that the job's audio reads.
inline AudioSettings AudioSettingsOf(const OutputSettings& settings) {
  return AudioSettings{settings.audio, settings.audioBitrate, settings.allAudioStreams};
}
