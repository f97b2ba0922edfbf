// Maps the collected parameters onto an H.264 encoder context of libavcodec, before it is
// opened. The mapping itself is described in README.md.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "EncoderSettings.h"

namespace nvcuvenc {

inline constexpr char kSoftwareEncoder[] = "libx264";
inline constexpr char kHardwareEncoder[] = "h264_nvenc";

// Size, pixel format, time base, aspect, key interval, B pictures and rates; the
// same for every encoder.
void ApplyCommonOptions(AVCodecContext& context, const EncoderSettings& settings);

// The encoder's private options (preset, profile, scene cuts, deblocking ...). `traced`:
// libx264 reports at its info level (for the log's level 7 traces) instead of not at all.
void ApplyX264Options(AVCodecContext& context, const EncoderSettings& settings, bool traced);
void ApplyNvencOptions(AVCodecContext& context, const EncoderSettings& settings);

// The x264 option string for `settings` ("log=-1:threads=7:scenecut=0:...").
std::string X264Params(const EncoderSettings& settings, bool traced);

// The CPUs an encoder session sizes its threads from (x264's, and the slice threads of its
// scalers and deinterlacer): its budget (id 1011), else those the process may use
// (cpubudget::UsableCpus). One of several encoders side by side thus keeps to its share.
int BudgetCpus(const EncoderSettings& settings);

// Frame threads for pictures of this height: one and a half per CPU of `budget` (id 1011;
// 0: those the process may use, cpubudget::UsableCpus), at most one per two macroblock rows
// (x264's own rule for its automatic choice), at least one.
int FrameThreads(int height, int budget = 0);
// The same for `cpus` CPUs.
int FrameThreadsFor(int height, int cpus);

// The frame threads x264 gets: FrameThreads on the settings' CPU budget, or for an encoder
// that decides as one on other CPUs (a segment's, settings.decisionCpus), three per five
// CPUs of its budget, rounded up (and FrameThreads' row limit).
int EncoderThreads(const EncoderSettings& settings);

// The lookahead threads to give x264 so that its picture-type decisions are those of an
// encoder on settings.decisionCpus CPUs; 0 to leave them to x264 (no such CPUs asked for,
// or settings whose split is not known).
int LookaheadThreads(const EncoderSettings& settings);

}  // namespace nvcuvenc
