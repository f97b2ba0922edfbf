// The option mapping for h264_nvenc, read back from the encoder's private options: an
// encoder context can be made and configured without an NVIDIA adapter, only opening it
// needs one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "CodecOptions.h"

namespace {

struct ContextFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;

ContextPtr NvencContext() {
  const AVCodec* codec = avcodec_find_encoder_by_name(nvcuvenc::kHardwareEncoder);
  return ContextPtr(codec ? avcodec_alloc_context3(codec) : nullptr);
}

// The encoder's own number for one of its named values, as it parses the name.
int64_t Named(const char* option, const char* name) {
  const ContextPtr context = NvencContext();
  EXPECT_GE(av_opt_set(context->priv_data, option, name, 0), 0) << option << "=" << name;
  int64_t value = -1;
  av_opt_get_int(context->priv_data, option, 0, &value);
  return value;
}

struct Mapped {
  int64_t preset = -1;
  int64_t tune = -1;
  double cq = -1;
};

Mapped Map(int32_t preset, int32_t tune, int32_t quality, int32_t avgBitrate = 0) {
  nvcuvenc::EncoderSettings settings;
  settings.outputSize = NVSize{320, 240};
  settings.preset = preset;
  settings.tune = tune;
  settings.quality = quality;
  settings.avgBitrate = avgBitrate;
  const ContextPtr context = NvencContext();
  nvcuvenc::ApplyNvencOptions(*context, settings);
  Mapped mapped;
  av_opt_get_int(context->priv_data, "preset", 0, &mapped.preset);
  av_opt_get_int(context->priv_data, "tune", 0, &mapped.tune);
  av_opt_get_double(context->priv_data, "cq", 0, &mapped.cq);
  return mapped;
}

class NvencOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NvencContext()) GTEST_SKIP() << "this FFmpeg has no h264_nvenc";
  }
};

// x264's nine presets over NVENC's seven, in the order of the README's table.
TEST_F(NvencOptions, PresetsFollowTheTable) {
  const char* const expected[] = {"p1", "p1", "p2", "p3", "p3", "p4", "p5", "p6", "p7"};
  for (int32_t preset = NV_PRESET_ULTRAFAST; preset <= NV_PRESET_VERYSLOW; ++preset) {
    EXPECT_EQ(Map(preset, NV_TUNE_NONE, 23).preset, Named("preset", expected[preset]))
        << "preset " << preset;
  }
}

// Zero latency is NVENC's ultra-low-latency tuning; the other tunings keep NVENC's own.
// The quality is NVENC's constant-quality level, 0 (NVENC's "choose") moved to 1, and
// none with an average rate.
TEST_F(NvencOptions, TuneAndQuality) {
  const int64_t byDefault = Map(NV_PRESET_VERYFAST, NV_TUNE_NONE, 23).tune;
  EXPECT_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_ZEROLATENCY, 23).tune, Named("tune", "ull"));
  EXPECT_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_FILM, 23).tune, byDefault);
  EXPECT_DOUBLE_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_NONE, 23).cq, 23.0);
  EXPECT_DOUBLE_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_NONE, 37).cq, 37.0);
  EXPECT_DOUBLE_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_NONE, 0).cq, 1.0);
  EXPECT_DOUBLE_EQ(Map(NV_PRESET_VERYFAST, NV_TUNE_NONE, 37, 2000000).cq, 0.0);
}

// NVENC gets the size asked for, not whole macroblocks (it pads and crops itself), and
// keeps the profile asked for at quality 0: it has no lossless constant quality to need
// another one.
TEST_F(NvencOptions, ExactSizeAndTheProfileReachTheEncoder) {
  nvcuvenc::EncoderSettings settings;
  settings.outputSize = NVSize{1920, 1080};
  settings.quality = 0;
  const ContextPtr context = NvencContext();
  nvcuvenc::ApplyCommonOptions(*context, settings);
  nvcuvenc::ApplyNvencOptions(*context, settings);
  EXPECT_EQ(context->width, 1920);
  EXPECT_EQ(context->height, 1080);
  int64_t profile = -1;
  av_opt_get_int(context->priv_data, "profile", 0, &profile);
  EXPECT_EQ(profile, Named("profile", "high"));
}

}  // namespace
