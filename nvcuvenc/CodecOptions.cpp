#include "CodecOptions.h"

#include <cpubudget/CpuBudget.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/rational.h>
}

namespace nvcuvenc {
namespace {

// x264's names for ids 1006 and 1007, in the order of NVPreset and NVTune.
constexpr const char* kX264Presets[] = {"ultrafast", "superfast", "veryfast",
                                        "faster",    "fast",      "medium",
                                        "slow",      "slower",    "veryslow"};
constexpr const char* kX264Tunes[] = {nullptr,      "film",       "animation", "grain",
                                      "stillimage", "fastdecode", "zerolatency"};
// NVENC's presets for x264's, by how much work each spends (README.md has the table).
constexpr const char* kNvencPresets[] = {"p1", "p1", "p2", "p3", "p3", "p4", "p5", "p6", "p7"};

// NVENC's constant-quality level nearest to a CRF value: the same 0 .. 51 scale, where 0
// would mean "the encoder's choice" and so becomes 1.
int NvencCq(int crf) { return std::clamp(crf, 1, 51); }

const char* ProfileName(int32_t profile) {
  switch (profile & 0xFF) {
    case 66: return "baseline";
    case 77: return "main";
    default: return "high";
  }
}

// x264 codes quality 0 losslessly, which no profile below High 4:4:4 Predictive allows:
// x264 would refuse to open instead.
const char* X264Profile(const EncoderSettings& s) {
  if (s.avgBitrate == 0 && s.quality == 0) return "high444";
  return ProfileName(s.profile);
}

// Private options that an encoder does not know are skipped: the same settings serve
// encoders of different option sets.
void SetPrivate(AVCodecContext& context, const char* name, const char* value) {
  av_opt_set(context.priv_data, name, value, 0);
}

bool MinimumQuantisers(const EncoderSettings& s) { return s.rateControl == 3; }

}  // namespace

int FrameThreads(int height, int budget) {
  return FrameThreadsFor(height, budget > 0 ? budget : cpubudget::UsableCpus());
}

int FrameThreadsFor(int height, int cpus) {
  // At least two macroblock rows per thread: more threads do not encode faster and make
  // the bit rate limits less exact.
  const int rowLimit = std::max(1, (height + 15) / 16 / 2);
  return std::max(1, std::min({cpus * 3 / 2, rowLimit, 64}));
}

int BudgetCpus(const EncoderSettings& s) {
  return s.cpuBudget > 0 ? s.cpuBudget : cpubudget::UsableCpus();
}

int EncoderThreads(const EncoderSettings& s) {
  if (s.decisionCpus <= 0) return FrameThreads(s.outputSize.height, s.cpuBudget);
  // An encoder beside others (a segment's): its CPUs are kept busy by the others when its
  // serial parts hold it up, and its decoder, lookahead and picture path keep about two
  // of five busy themselves. So three frame threads per five CPUs, rounded up: at 1080p
  // veryfast on a share of 5 CPUs, 3 threads took the same wall time as 5, fewer
  // CPU-seconds and 27 MB less per thread (bench/RESULTS.md).
  const int cpus = std::max(BudgetCpus(s), 1);
  return std::min(FrameThreadsFor(s.outputSize.height, cpus), (3 * cpus + 4) / 5);
}

int LookaheadThreads(const EncoderSettings& s) {
  // Frame threads per lookahead thread that x264 chooses by itself, per preset (read from
  // its options string at 12 threads; the same for 0 to 16 B pictures up to "slow"). The
  // slowest two presets pick by the B pictures and the B-picture decision as well: left to
  // x264, as are sliced threads (zero latency), which split the lookahead otherwise.
  constexpr int kFramesPerLookaheadThread[] = {6, 6, 3, 4, 6, 6, 6, 0, 0};
  if (s.decisionCpus <= 0 || s.tune == NV_TUNE_ZEROLATENCY) return 0;
  const int per = kFramesPerLookaheadThread[s.preset];
  if (per == 0) return 0;
  // x264 gives each lookahead slice at least about eight rows of macroblocks.
  const int most = std::max(1, s.outputSize.height / 128);
  return std::clamp(FrameThreadsFor(s.outputSize.height, s.decisionCpus) / per, 1, most);
}

void ApplyCommonOptions(AVCodecContext& context, const EncoderSettings& s) {
  context.width = s.outputSize.width;
  context.height = s.outputSize.height;
  context.pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick per picture: the picture's number is its timestamp.
  context.time_base = AVRational{s.frameRate.den, s.frameRate.num};
  context.framerate = AVRational{s.frameRate.num, s.frameRate.den};
  av_reduce(&context.sample_aspect_ratio.num, &context.sample_aspect_ratio.den, s.aspect.x,
            s.aspect.y, 65535);
  context.gop_size = s.idrPeriod > 0 ? s.idrPeriod : -1;
  context.max_b_frames = s.pInterval - 1;
  // The parameter sets come out once, before the first picture, for NVGetSPSPPS.
  context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  if (s.avgBitrate > 0) {
    const int64_t avg = s.peakBitrate > 0 ? std::min(s.avgBitrate, s.peakBitrate) : s.avgBitrate;
    context.bit_rate = avg;
  }
  if (s.peakBitrate > 0) {
    // One second of the peak rate: the cap holds over any second of the stream.
    context.rc_max_rate = s.peakBitrate;
    context.rc_buffer_size = s.peakBitrate;
  }
  if (MinimumQuantisers(s)) {
    context.qmin = std::min({s.qpIntra, s.qpInterP, s.qpInterB});
    // The distances between the levels become the encoder's quantiser ratios between
    // picture types (six quantiser steps double the step size).
    if (s.qpInterP > s.qpIntra)
      context.i_quant_factor = static_cast<float>(std::exp2(-(s.qpInterP - s.qpIntra) / 6.0));
    if (s.qpInterB > s.qpInterP)
      context.b_quant_factor = static_cast<float>(std::exp2((s.qpInterB - s.qpInterP) / 6.0));
  }
  const int level = (s.profile >> 8) & 0xFF;
  if (level != 0xFF) context.level = level;
  // The encoders write these into the stream's VUI, so that players read the samples as
  // the source meant them.
  context.color_primaries = static_cast<AVColorPrimaries>(s.colourPrimaries);
  context.color_trc = static_cast<AVColorTransferCharacteristic>(s.colourTransfer);
  context.colorspace = static_cast<AVColorSpace>(s.colourMatrix);
  context.color_range = static_cast<AVColorRange>(s.colourRange);
}

std::string X264Params(const EncoderSettings& s, bool traced) {
  // Silent unless traced: the library reports failures through its results. The thread
  // count goes to x264 directly: libavcodec frowns at counts above 16 that x264 handles well.
  std::string params = traced ? "log=2" : "log=-1";
  if (const int threads = EncoderThreads(s); threads > 0)
    params += ":threads=" + std::to_string(threads);
  if (const int lookahead = LookaheadThreads(s); lookahead > 0)
    params += ":lookahead-threads=" + std::to_string(lookahead);
  if (s.dynamicGop == 0) params += ":scenecut=0:b-adapt=0";
  if (s.deblock == 0) params += ":no-deblock=1";
  return params;
}

void ApplyX264Options(AVCodecContext& context, const EncoderSettings& s, bool traced) {
  SetPrivate(context, "preset", kX264Presets[s.preset]);
  if (const char* tune = kX264Tunes[s.tune]) SetPrivate(context, "tune", tune);
  SetPrivate(context, "profile", X264Profile(s));
  if (s.avgBitrate == 0) SetPrivate(context, "crf", std::to_string(s.quality).c_str());
  SetPrivate(context, "x264-params", X264Params(s, traced).c_str());
}

void ApplyNvencOptions(AVCodecContext& context, const EncoderSettings& s) {
  SetPrivate(context, "preset", kNvencPresets[s.preset]);
  // x264's zero latency is NVENC's ultra-low-latency tuning; the other tunings have no
  // counterpart there and leave NVENC's own (high quality).
  if (s.tune == NV_TUNE_ZEROLATENCY) SetPrivate(context, "tune", "ull");
  SetPrivate(context, "profile", ProfileName(s.profile));
  SetPrivate(context, "rc", "vbr");
  if (s.avgBitrate == 0) SetPrivate(context, "cq", std::to_string(NvencCq(s.quality)).c_str());
  if (s.dynamicGop == 0) {
    SetPrivate(context, "no-scenecut", "1");
    SetPrivate(context, "b_adapt", "0");
  }
  // NVENC keeps its in-loop deblocking; libavcodec offers no switch for it.
}

}  // namespace nvcuvenc
