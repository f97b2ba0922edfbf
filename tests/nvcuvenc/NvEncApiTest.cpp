// The encoder library driven through its C functions, as the transcoder drives it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include "NvEncHarness.h"
#include "common/TestSupport.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

namespace nvenc_test {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 30;

const std::vector<Picture>& Pattern() {
  static const std::vector<Picture> pattern = MakePattern(kWidth, kHeight, kFrames);
  return pattern;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(NvEncCaps, AnEncoderOpens) { EXPECT_EQ(NVGetHWEncodeCaps(), 0); }

// The library's dynamic symbols are the interface's eleven functions, nothing else (no
// template code of the standard library that another library could bind to).
TEST(NvEncLibrary, ExportsExactlyTheElevenFunctions) {
  const auto r = testing_support::RunProgram({"nm", "-D", "--defined-only", NVCUVENC_LIBRARY_FILE});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::set<std::string> names = testing_support::DefinedSymbols(r.output);
  EXPECT_EQ(names, (std::set<std::string>{
                       "NVCreateEncoder", "NVCreateHWEncoder", "NVDestroyEncoder",
                       "NVEncodeFrame", "NVGetHWEncodeCaps", "NVGetParamValue", "NVGetSPSPPS",
                       "NVRegisterCB", "NVSetCodec", "NVSetDefaultParam", "NVSetParamValue"}));
}

// Every layout at a tight and at a wider pitch decodes back to the same pictures.
struct LayoutCase {
  int32_t surface;
  int extraPitch;
};

class NvEncLayout : public testing::TestWithParam<LayoutCase> {};

std::string LayoutName(const testing::TestParamInfo<LayoutCase>& info) {
  static const char* const names[] = {"UYVY", "YUY2", "", "NV12", "IYUV"};
  return std::string(names[info.param.surface]) + (info.param.extraPitch ? "Padded" : "Tight");
}

TEST_P(NvEncLayout, RoundTripsThroughTheDecoder) {
  const auto& source = Pattern();
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const int pitch = TightPitch(GetParam().surface, kWidth) + GetParam().extraPitch;
  ASSERT_TRUE(encoder.EncodeAll(source, GetParam().surface, pitch));
  EXPECT_EQ(encoder.recorder.events, Repeat("BARE", kFrames));

  const auto decoded = Decode(encoder.recorder.frames);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
  for (const auto& d : decoded) {
    ASSERT_EQ(d.picture.width, kWidth);
    ASSERT_EQ(d.picture.height, kHeight);
    ASSERT_GE(d.pts, 0);
    ASSERT_LT(d.pts, kFrames);
    EXPECT_GT(Psnr(d.picture, source[static_cast<size_t>(d.pts)]), 35.0) << "frame " << d.pts;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, NvEncLayout,
    testing::Values(LayoutCase{NV_SURFACE_UYVY, 0}, LayoutCase{NV_SURFACE_UYVY, 64},
                    LayoutCase{NV_SURFACE_YUY2, 0}, LayoutCase{NV_SURFACE_YUY2, 36},
                    LayoutCase{NV_SURFACE_NV12, 0}, LayoutCase{NV_SURFACE_NV12, 32},
                    LayoutCase{NV_SURFACE_IYUV, 0}, LayoutCase{NV_SURFACE_IYUV, 48}),
    LayoutName);

TEST(NvEncScaling, InputSizeIsScaledToTheOutputSize) {
  const auto source = MakePattern(352, 288, 10);
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(352, 288, kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(source, NV_SURFACE_NV12));
  const auto decoded = Decode(encoder.recorder.frames);
  ASSERT_EQ(decoded.size(), source.size());
  for (const auto& d : decoded) {
    ASSERT_EQ(d.picture.width, kWidth);
    ASSERT_EQ(d.picture.height, kHeight);
    EXPECT_GT(Psnr(d.picture, Scale(source[static_cast<size_t>(d.pts)], kWidth, kHeight)), 33.0);
  }
}

TEST(NvEncScaling, PictureOfAnotherSizeOrBadPitchIsRefused) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const auto small = MakeNumberedPictures(160, 120, 1);
  EXPECT_LT(encoder.Encode(small[0], NV_SURFACE_IYUV, 0, false), 0);
  const auto right = MakeNumberedPictures(kWidth, kHeight, 1);
  const auto bytes = ToSurface(right[0], NV_SURFACE_IYUV, kWidth);
  EXPECT_LT(encoder.EncodeRaw(bytes.data(), kWidth, kHeight, NV_SURFACE_IYUV, kWidth - 1, false), 0);
  EXPECT_LT(encoder.EncodeRaw(bytes.data(), kWidth, kHeight, 2, kWidth, false), 0);
  EXPECT_LT(encoder.EncodeRaw(nullptr, kWidth, kHeight, NV_SURFACE_IYUV, kWidth, false), 0);
  EXPECT_TRUE(encoder.recorder.frames.empty());
}

// Settings that must show in the bitstream.
struct StreamCase {
  const char* name;
  std::vector<std::pair<int32_t, int32_t>> params;
  std::map<std::string, std::string> stream;  // expected ffprobe stream fields
  bool bPictures;
};

class NvEncStream : public testing::TestWithParam<StreamCase> {};

TEST_P(NvEncStream, SettingsShowInTheBitstream) {
  TestEncoder encoder;
  for (auto [id, value] : GetParam().params) ASSERT_EQ(encoder.Set(id, value), 0) << id;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(Pattern()));
  const ProbeResult probe = Probe(encoder.recorder.frames);
  for (const auto& [field, value] : GetParam().stream) EXPECT_EQ(probe.stream.at(field), value) << field;
  EXPECT_EQ(probe.pictTypes.size(), static_cast<size_t>(kFrames));
  const bool hasB = std::count(probe.pictTypes.begin(), probe.pictTypes.end(), "B") > 0;
  EXPECT_EQ(hasB, GetParam().bPictures);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NvEncStream,
    testing::Values(
        StreamCase{"Baseline", {{NVVE_PROFILE_LEVEL, 0xFF42}, {NVVE_P_INTERVAL, 3}},
                   {{"profile", "Constrained Baseline"}, {"has_b_frames", "0"}}, false},
        StreamCase{"Main", {{NVVE_PROFILE_LEVEL, 0xFF4D}, {NVVE_P_INTERVAL, 3}},
                   {{"profile", "Main"}}, true},
        StreamCase{"HighNoB", {{NVVE_PROFILE_LEVEL, 0xFF64}, {NVVE_P_INTERVAL, 1}},
                   {{"profile", "High"}, {"has_b_frames", "0"}}, false},
        StreamCase{"Defaults", {}, {{"profile", "High"}, {"width", "320"}, {"height", "240"},
                                    {"r_frame_rate", "25/1"}, {"sample_aspect_ratio", "1:1"}},
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Quality, preset and tune as x264 reports them in the stream's settings text: each
// preset's subpixel refinement and reference count, each tune's own deblocking and psy
// strengths, and the CRF only where no average rate is set.
struct X264Case {
  const char* name;
  std::vector<std::pair<int32_t, int32_t>> params;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

class NvEncX264Settings : public testing::TestWithParam<X264Case> {};

TEST_P(NvEncX264Settings, ReachTheEncoder) {
  TestEncoder encoder;
  for (auto [id, value] : GetParam().params) ASSERT_EQ(encoder.Set(id, value), 0) << id;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(Pattern()));
  const std::string text = EncoderSettingsText(encoder.recorder.frames);
  for (const std::string& part : GetParam().present)
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  for (const std::string& part : GetParam().absent)
    EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Options, NvEncX264Settings,
    testing::Values(
        X264Case{"Defaults", {}, {" crf=23.0 ", " subme=2 ", " ref=1 ", " deblock=1:0:0 "}, {}},
        X264Case{"MediumQuality30",
                 {{NVVE_PRESET, NV_PRESET_MEDIUM}, {NVVE_QUALITY, 30}},
                 {" crf=30.0 ", " subme=7 ", " ref=3 ", " me=hex "}, {}},
        X264Case{"Slow", {{NVVE_PRESET, NV_PRESET_SLOW}},
                 {" subme=8 ", " ref=5 ", " trellis=2 ", " rc_lookahead=50 "}, {}},
        X264Case{"Ultrafast", {{NVVE_PRESET, NV_PRESET_ULTRAFAST}}, {" subme=0 ", " cabac=0 "}, {}},
        X264Case{"Film", {{NVVE_TUNE, NV_TUNE_FILM}},
                 {" deblock=1:-1:-1 ", " psy_rd=1.00:0.15 "}, {}},
        X264Case{"Animation", {{NVVE_TUNE, NV_TUNE_ANIMATION}},
                 {" deblock=1:1:1 ", " psy_rd=0.40:0.00 "}, {}},
        X264Case{"Grain", {{NVVE_TUNE, NV_TUNE_GRAIN}},
                 {" deblock=1:-2:-2 ", " deadzone=6,6 "}, {}},
        X264Case{"StillImage", {{NVVE_TUNE, NV_TUNE_STILLIMAGE}},
                 {" deblock=1:-3:-3 ", " psy_rd=2.00:0.70 "}, {}},
        X264Case{"FastDecode", {{NVVE_TUNE, NV_TUNE_FASTDECODE}}, {" cabac=0 ", " deblock=0:"}, {}},
        X264Case{"ZeroLatency", {{NVVE_TUNE, NV_TUNE_ZEROLATENCY}},
                 {" sliced_threads=1 ", " mbtree=0 "}, {"rc_lookahead="}},
        // One and a half frame threads per CPU of the budget.
        X264Case{"CpuBudget", {{NVVE_CPU_BUDGET, 2}}, {" threads=3 "}, {}},
        // A segment's encoder beside others: three per five CPUs of its share.
        X264Case{"SegmentBudget", {{NVVE_DECISION_CPUS, 15}, {NVVE_CPU_BUDGET, 5}},
                 {" threads=3 "}, {}},
        X264Case{"AverageRateOverridesQuality",
                 {{NVVE_QUALITY, 40}, {NVVE_AVG_BITRATE, 400000}},
                 {" rc=abr ", " bitrate=400 "}, {"crf="}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NvEncStreamTiming, AspectAndFrameRateGoIntoTheVui) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.SetValue(NVVE_ASPECT_RATIO, NVAspect{16, 11, 1}), 0);
  ASSERT_EQ(encoder.SetValue(NVVE_FRAME_RATE, NVRate{30000, 1001}), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(Pattern()));
  const ProbeResult probe = Probe(encoder.recorder.frames);
  EXPECT_EQ(probe.stream.at("sample_aspect_ratio"), "16:11");
  EXPECT_EQ(probe.stream.at("r_frame_rate"), "30000/1001");
}

// With a fixed group of pictures, key pictures come exactly every IDR period and B
// pictures follow the P interval; each delivered key picture is type 1.
TEST(NvEncGop, IdrPeriodAndFixedPatternWithoutDynamicGop) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_IDR_PERIOD, 10), 0);
  ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 3), 0);
  ASSERT_EQ(encoder.Set(NVVE_DYNAMIC_GOP, 0), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(Pattern()));
  const ProbeResult probe = Probe(encoder.recorder.frames);
  ASSERT_EQ(probe.keyFrames.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(probe.keyFrames[static_cast<size_t>(i)], i % 10 == 0 ? 1 : 0) << i;
  EXPECT_EQ(probe.stream.at("has_b_frames"), "2");
  for (const auto& f : encoder.recorder.frames) {
    EXPECT_EQ(f.type == 1, f.number % 10 == 0) << f.number;
  }
  const std::string text = EncoderSettingsText(encoder.recorder.frames);
  EXPECT_NE(text.find("scenecut=0"), std::string::npos) << text;
  EXPECT_NE(text.find("b_adapt=0"), std::string::npos) << text;
  EXPECT_NE(text.find("keyint=10 "), std::string::npos) << text;
}

// A hard cut in the middle: dynamic GOP puts a key picture there, a fixed one does not.
TEST(NvEncGop, DynamicGopFollowsSceneCuts) {
  auto pictures = MakeNumberedPictures(kWidth, kHeight, 12);
  const auto other = MakePattern(kWidth, kHeight, 12);
  for (size_t i = 6; i < pictures.size(); ++i) pictures[i] = other[i];
  for (int dynamic : {0, 1}) {
    TestEncoder encoder;
    ASSERT_EQ(encoder.Set(NVVE_DYNAMIC_GOP, dynamic), 0);
    ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
    ASSERT_TRUE(encoder.EncodeAll(pictures));
    int intra = 0;
    for (const auto& d : Decode(encoder.recorder.frames)) intra += d.pictType == AV_PICTURE_TYPE_I;
    EXPECT_EQ(intra, dynamic ? 2 : 1) << "dynamic " << dynamic;
  }
}

TEST(NvEncDeblocking, ZeroTurnsTheLoopFilterOff) {
  for (int mode : {0, 1}) {
    TestEncoder encoder;
    ASSERT_EQ(encoder.Set(NVVE_DEBLOCK_MODE, mode), 0);
    ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
    ASSERT_TRUE(encoder.EncodeAll(std::vector<Picture>(Pattern().begin(), Pattern().begin() + 3)));
    const std::string text = EncoderSettingsText(encoder.recorder.frames);
    EXPECT_NE(text.find(mode ? "deblock=1:" : "deblock=0:"), std::string::npos) << text;
  }
}

size_t StreamBytes(const std::vector<std::pair<int32_t, int32_t>>& params) {
  TestEncoder encoder;
  for (auto [id, value] : params) EXPECT_EQ(encoder.Set(id, value), 0) << id;
  EXPECT_EQ(encoder.Open(kWidth, kHeight), 0);
  EXPECT_TRUE(encoder.EncodeAll(Pattern()));
  return Stream(encoder.recorder.frames).size();
}

TEST(NvEncRateControl, AverageRateSetsTheSize) {
  // 30 pictures at 25 per second: 1.2 s.
  const size_t low = StreamBytes({{NVVE_AVG_BITRATE, 200000}});
  const size_t high = StreamBytes({{NVVE_AVG_BITRATE, 800000}});
  EXPECT_NEAR(static_cast<double>(low), 200000 * 1.2 / 8, 200000 * 1.2 / 8 * 0.35);
  EXPECT_NEAR(static_cast<double>(high), 800000 * 1.2 / 8, 800000 * 1.2 / 8 * 0.35);
}

TEST(NvEncRateControl, PeakCapsTheQualityDrivenRate) {
  const size_t free = StreamBytes({});
  const size_t capped = StreamBytes({{NVVE_PEAK_BITRATE, 150000}});
  EXPECT_LT(static_cast<double>(capped), 0.8 * static_cast<double>(free));
  // What the peak rate brings in 1.2 s plus one full buffer (bufsize = one second).
  EXPECT_LE(static_cast<double>(capped), (150000 * 1.2 + 150000) / 8);
}

TEST(NvEncRateControl, MinimumQuantisersBoundTheQuality) {
  // At a rate far above what the pictures need, only the minimum quantisers hold it back.
  const std::vector<std::pair<int32_t, int32_t>> rich{{NVVE_AVG_BITRATE, 20000000}};
  const size_t plain = StreamBytes(rich);
  auto bounded = rich;
  bounded.insert(bounded.end(), {{NVVE_RC_TYPE, 3}, {NVVE_QP_LEVEL_INTRA, 21},
                                 {NVVE_QP_LEVEL_INTER_P, 24}, {NVVE_QP_LEVEL_INTER_B, 28}});
  const size_t limited = StreamBytes(bounded);
  EXPECT_LT(limited * 2, plain);

  // The defaults (21, 24, 28) give the encoder's settings text below.
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_RC_TYPE, 3), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(std::vector<Picture>(Pattern().begin(), Pattern().begin() + 2)));
  const std::string text = EncoderSettingsText(encoder.recorder.frames);
  EXPECT_NE(text.find("qpmin=21"), std::string::npos) << text;
  EXPECT_NE(text.find("ip_ratio=1.41"), std::string::npos) << text;
}

// Each of ids 10, 11 and 12 sets its own picture type's level, seen in the encoder's
// settings text: the lowest level is the minimum quantiser, and the step from intra to P
// becomes the ratio of their quantisers (6 steps double it). The levels are distinct and
// none is a default, so two levels exchanged change the text. (The encoder's macroblock
// tree ignores the P-to-B ratio and leaves it out of the text.)
TEST(NvEncRateControl, EachQuantiserLevelReachesItsPictureType) {
  const struct {
    int32_t intra, p, b;
    const char* minimum;
    const char* ratio;
  } cases[] = {
      {20, 26, 38, " qpmin=20 ", " ip_ratio=2.00 "},
      {30, 36, 23, " qpmin=23 ", " ip_ratio=2.00 "},  // the B level is the lowest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    TestEncoder encoder;
    for (auto [id, value] : {std::pair{NVVE_RC_TYPE, 3}, {NVVE_QP_LEVEL_INTRA, c.intra},
                             {NVVE_QP_LEVEL_INTER_P, c.p}, {NVVE_QP_LEVEL_INTER_B, c.b}})
      ASSERT_EQ(encoder.Set(id, value), 0) << id;
    ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
    ASSERT_TRUE(encoder.EncodeAll(std::vector<Picture>(Pattern().begin(), Pattern().begin() + 2)));
    const std::string text = EncoderSettingsText(encoder.recorder.frames);
    EXPECT_NE(text.find(c.minimum), std::string::npos) << text;
    EXPECT_NE(text.find(c.ratio), std::string::npos) << text;
  }
}

// The parameter sets in one packet of H.264 Annex B as FFmpeg's own bitstream reader finds
// them: its filter_units filter, keeping NAL unit types 7 and 8, reads the units (dropping
// trailing zero bytes, which belong to no unit) and writes each behind a four-byte start
// code. (extract_extradata would not do: it keeps a zero that precedes the next start code.)
std::vector<uint8_t> FfmpegParameterSets(const std::vector<uint8_t>& packetBytes) {
  AVBSFContext* made = nullptr;
  if (av_bsf_alloc(av_bsf_get_by_name("filter_units"), &made) < 0) return {};
  const std::unique_ptr<AVBSFContext, void (*)(AVBSFContext*)> filter(
      made, [](AVBSFContext* c) { av_bsf_free(&c); });
  filter->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  filter->par_in->codec_id = AV_CODEC_ID_H264;
  if (av_opt_set(filter->priv_data, "pass_types", "7-8", 0) < 0) return {};
  if (av_bsf_init(filter.get()) < 0) return {};
  const std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(
      av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  if (!packet || av_new_packet(packet.get(), static_cast<int>(packetBytes.size())) < 0) return {};
  std::copy(packetBytes.begin(), packetBytes.end(), packet->data);
  if (av_bsf_send_packet(filter.get(), packet.get()) < 0) return {};
  if (av_bsf_receive_packet(filter.get(), packet.get()) < 0) return {};
  return std::vector<uint8_t>(packet->data, packet->data + packet->size);
}

// The parameter sets of NVGetSPSPPS are exactly those at the start of the stream, and byte
// for byte the units FFmpeg reads there: no zero of a following start code stays on a unit.
TEST(NvEncParameterSets, MatchTheStream) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  unsigned char buffer[256] = {};
  int32_t used = 0;
  ASSERT_EQ(NVGetSPSPPS(encoder.handle(), buffer, sizeof(buffer), &used), 0);
  ASSERT_GT(used, 4);

  std::vector<std::vector<uint8_t>> units;
  for (int32_t at = 0; at < used;) {
    ASSERT_LE(at + 2, used);
    const int length = buffer[at] << 8 | buffer[at + 1];
    ASSERT_LE(at + 2 + length, used);
    units.emplace_back(buffer + at + 2, buffer + at + 2 + length);
    at += 2 + length;
  }
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0][0] & 0x1F, 7);
  EXPECT_EQ(units[1][0] & 0x1F, 8);

  ASSERT_TRUE(encoder.EncodeAll(std::vector<Picture>(Pattern().begin(), Pattern().begin() + 3)));
  std::vector<uint8_t> expected;
  for (const auto& unit : units) {
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), unit.begin(), unit.end());
  }
  const auto& first = encoder.recorder.frames.at(0).bytes;
  ASSERT_GE(first.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), first.begin()));
  EXPECT_EQ(expected, FfmpegParameterSets(first));
  EXPECT_EQ(encoder.recorder.frames.at(0).type, 1);

  EXPECT_LT(NVGetSPSPPS(encoder.handle(), buffer, 4, &used), 0);
  EXPECT_EQ(used, 0);
}

// Pictures whose content tells their index: the frame number of each delivered frame
// names the picture that decodes from it, also when B pictures reorder.
TEST(NvEncFrameNumbers, PairWithTheirPicturesUnderReordering) {
  const auto pictures = MakeNumberedPictures(kWidth, kHeight, kFrames);
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 3), 0);
  ASSERT_EQ(encoder.Set(NVVE_DYNAMIC_GOP, 0), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(pictures));

  const auto& frames = encoder.recorder.frames;
  ASSERT_EQ(frames.size(), pictures.size());
  std::set<int32_t> numbers;
  bool reordered = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    numbers.insert(frames[i].number);
    if (i > 0 && frames[i].number < frames[i - 1].number) reordered = true;
  }
  EXPECT_EQ(numbers.size(), pictures.size());
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), kFrames - 1);
  EXPECT_TRUE(reordered);

  std::map<int32_t, int32_t> typeOf;
  for (const auto& f : frames) typeOf[f.number] = f.type;
  const auto decoded = Decode(frames);
  ASSERT_EQ(decoded.size(), pictures.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    const auto& d = decoded[i];
    EXPECT_EQ(d.pts, static_cast<int64_t>(i));  // display order is submission order
    EXPECT_EQ(PictureIndex(d.picture), d.pts);
    const int expectedType = d.key ? 1 : d.pictType == AV_PICTURE_TYPE_B ? 3 : 2;
    EXPECT_EQ(typeOf[static_cast<int32_t>(d.pts)], expectedType) << "frame " << d.pts;
  }
}

// Nothing is held back after the last picture, and the stream then is complete.
TEST(NvEncLastFrame, DeliversEveryHeldBackFrame) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 4), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const auto& source = Pattern();
  for (int i = 0; i + 1 < kFrames; ++i) {
    ASSERT_EQ(encoder.Encode(source[static_cast<size_t>(i)], NV_SURFACE_IYUV, 0, false), 0);
  }
  // Frames may come out during the calls (on the library's thread) or all at the end;
  // after the last call every one has.
  ASSERT_EQ(encoder.Encode(source.back(), NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_EQ(encoder.recorder.frames.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(encoder.recorder.events, Repeat("BARE", kFrames));
  // The stream is closed; a second job starts with NVCreateHWEncoder.
  EXPECT_LT(encoder.Encode(source[0], NV_SURFACE_IYUV, 0, true), 0);
  ASSERT_EQ(NVCreateHWEncoder(encoder.handle()), 0);
  ASSERT_EQ(encoder.Encode(source[0], NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_EQ(encoder.recorder.frames.back().number, 0);
  EXPECT_EQ(encoder.recorder.frames.back().type, 1);
}

// A frame larger than the capacity the caller offers is not written at all.
TEST(NvEncCapacity, OversizedFrameFailsWithoutWritingPastTheBuffer) {
  TestEncoder encoder;
  encoder.recorder.capacity = 64;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  EXPECT_LT(encoder.Encode(Pattern()[0], NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_EQ(encoder.recorder.events, "BA");
  EXPECT_TRUE(encoder.recorder.GuardIntact());
  EXPECT_TRUE(std::all_of(encoder.recorder.buffer.begin(), encoder.recorder.buffer.end(),
                          [](uint8_t b) { return b == CallbackRecorder::kGuardByte; }));
  EXPECT_TRUE(encoder.recorder.frames.empty());
}

// Ids outside the interface and values outside their shapes are refused and change
// nothing.
TEST(NvEncParams, UnknownIdsAndBadValuesAreRefused) {
  TestEncoder encoder;
  const std::vector<std::pair<int32_t, int32_t>> refused{
      {0, 0}, {16, 0}, {20, 0}, {22, 0}, {37, 0}, {39, 0}, {43, 0}, {-1, 0}, {1000, 0},
      {NVVE_FIELD_ENC_MODE, 1}, {NVVE_P_INTERVAL, 0}, {NVVE_P_INTERVAL, 18},
      {NVVE_IDR_PERIOD, -1}, {NVVE_DYNAMIC_GOP, 2}, {NVVE_RC_TYPE, 0}, {NVVE_RC_TYPE, 2},
      {NVVE_AVG_BITRATE, -5}, {NVVE_PEAK_BITRATE, -1}, {NVVE_QP_LEVEL_INTRA, 52},
      {NVVE_PROFILE_LEVEL, 0xFF43}, {NVVE_PROFILE_LEVEL, 0x1264}, {NVVE_SET_DEINTERLACE, 2},
      {NVVE_DISABLE_SPS_PPS, 1}, {NVVE_SPS_PPS_OPTION, 2}, {NVVE_GPU_OFFLOAD_LEVEL, 17},
      {NVVE_GET_GPU_COUNT, 1}, {NVVE_GET_GPU_ATTRIBUTES, 0}, {NVVE_QUALITY, -1},
      {NVVE_QUALITY, 52}, {NVVE_PRESET, -1}, {NVVE_PRESET, NV_PRESET_VERYSLOW + 1},
      {NVVE_TUNE, -1}, {NVVE_TUNE, NV_TUNE_ZEROLATENCY + 1}, {NVVE_LEAD_IN, -1},
      {NVVE_LEAD_IN, NV_MAX_LEAD_IN + 1}, {NVVE_DECISION_CPUS, -1},
      {NVVE_DECISION_CPUS, 4097}, {NVVE_CPU_BUDGET, -1},
      {NVVE_CPU_BUDGET, 4097}, {1012, 0}};
  for (auto [id, value] : refused) EXPECT_NE(encoder.Set(id, value), 0) << id << " = " << value;
  EXPECT_NE(encoder.SetValue(NVVE_OUT_SIZE, NVSize{0, 240}), 0);
  EXPECT_NE(encoder.SetValue(NVVE_IN_SIZE, NVSize{320, -2}), 0);
  EXPECT_NE(encoder.SetValue(NVVE_ASPECT_RATIO, NVAspect{0, 1, 1}), 0);
  EXPECT_NE(encoder.SetValue(NVVE_ASPECT_RATIO, NVAspect{4, 3, 0}), 0);
  EXPECT_NE(encoder.SetValue(NVVE_FRAME_RATE, NVRate{25, 0}), 0);
  EXPECT_NE(NVSetParamValue(encoder.handle(), NVVE_IDR_PERIOD, nullptr), 0);
  int32_t value = -7;
  EXPECT_NE(NVGetParamValue(encoder.handle(), 99, &value), 0);

  EXPECT_EQ(NVGetParamValue(encoder.handle(), NVVE_P_INTERVAL, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(encoder.Set(NVVE_PROFILE_LEVEL, 0x1F4D), 0);  // Main at level 3.1
  EXPECT_EQ(NVGetParamValue(encoder.handle(), NVVE_PROFILE_LEVEL, &value), 0);
  EXPECT_EQ(value, 0x1F4D);
  EXPECT_NE(NVSetCodec(encoder.handle(), 5), 0);
  EXPECT_NE(NVSetParamValue(nullptr, NVVE_IDR_PERIOD, &value), 0);
  int other = 0;
  EXPECT_NE(NVCreateHWEncoder(&other), 0);
}

TEST(NvEncParams, CreateHWEncoderNeedsAnOutputSize) {
  NVEncoder handle = nullptr;
  ASSERT_EQ(NVCreateEncoder(&handle), 0);
  EXPECT_LT(NVCreateHWEncoder(handle), 0);  // no codec chosen, no size
  ASSERT_EQ(NVSetCodec(handle, NV_CODEC_H264), 0);
  EXPECT_LT(NVCreateHWEncoder(handle), 0);
  unsigned char buffer[256];
  int32_t used = 5;
  EXPECT_LT(NVGetSPSPPS(handle, buffer, 256, &used), 0);
  EXPECT_EQ(NVDestroyEncoder(handle), 0);
  EXPECT_NE(NVDestroyEncoder(handle), 0);
}

bool CudaDriverPresent() {
  void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library != nullptr) dlclose(library);
  return library != nullptr;
}

// Without a CUDA driver the one adapter is the software encoder, and nothing in it reads
// like a GPU.
TEST(NvEncAdapters, SoftwareEntryWithoutCuda) {
  if (CudaDriverPresent()) GTEST_SKIP() << "a CUDA driver is installed";
  TestEncoder encoder;
  int32_t count = 0;
  ASSERT_EQ(NVGetParamValue(encoder.handle(), NVVE_GET_GPU_COUNT, &count), 0);
  EXPECT_EQ(count, 1);
  GpuAttributes attributes{};
  std::memset(&attributes, 0x7F, sizeof(attributes));
  attributes.ordinal = 0;
  ASSERT_EQ(NVGetParamValue(encoder.handle(), NVVE_GET_GPU_ATTRIBUTES, &attributes), 0);
  EXPECT_EQ(attributes.ordinal, 0);
  const std::string name(attributes.name);
  EXPECT_EQ(name.rfind("libx264 (software) on ", 0), 0u) << name;
  EXPECT_GT(name.size(), std::string("libx264 (software) on ").size());
  EXPECT_EQ(attributes.smMajor, 0);
  EXPECT_EQ(attributes.smMinor, 0);
  EXPECT_EQ(attributes.totalMemory, 0u);
  EXPECT_EQ(attributes.clockRate, 0);
  EXPECT_EQ(attributes.multiprocessorCount, 0);

  attributes.ordinal = 1;
  EXPECT_NE(NVGetParamValue(encoder.handle(), NVVE_GET_GPU_ATTRIBUTES, &attributes), 0);
}

}  // namespace
}  // namespace nvenc_test

namespace nvenc_test {
namespace {

std::vector<uint8_t> EncodeWithDeinterlacing(const std::vector<Picture>& pictures, int mode) {
  TestEncoder encoder;
  EXPECT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, mode), 0);
  EXPECT_EQ(encoder.Open(kWidth, kHeight), 0);
  EXPECT_TRUE(encoder.EncodeAll(pictures));
  EXPECT_EQ(encoder.recorder.frames.size(), pictures.size());
  return Stream(encoder.recorder.frames);
}

// Progressive pictures reach the encoder unchanged: the stream is the one without the
// deinterlacer, byte for byte.
TEST(NvEncDeinterlace, ProgressiveSourceEncodesAsWithoutIt) {
  const std::vector<Picture> source(Pattern().begin(), Pattern().begin() + 10);
  EXPECT_EQ(EncodeWithDeinterlacing(source, 1), EncodeWithDeinterlacing(source, 0));
}

// So do progressive pictures whose lines alternate like combing: a page ruled with
// one-pixel lines a line apart, scrolled by two rows a picture, and grain two pixels wide.
TEST(NvEncDeinterlace, FineProgressiveDetailEncodesAsWithoutIt) {
  const char* graphs[] = {
      "color=white:s=320x480:r=25,drawgrid=w=40:h=12:t=1:c=black,"
      "drawgrid=w=iw:h=2:t=1:c=gray,crop=320:240:0:'2*n'",
      "color=gray:s=160x240:r=25,noise=alls=40:allf=t,scale=320:240:flags=neighbor",
  };
  for (const char* graph : graphs) {
    const auto source = MakeClip(kWidth, kHeight, 10, graph);
    ASSERT_EQ(source.size(), 10u) << graph;
    EXPECT_EQ(EncodeWithDeinterlacing(source, 1), EncodeWithDeinterlacing(source, 0)) << graph;
  }
}

// A packed picture is converted for the deinterlacer; a planar one is shared with it. The
// first picture has none before it to be judged against and passes as it is.
TEST(NvEncDeinterlace, InterlacedSourceComesOutWithoutCombing) {
  const auto source = MakePattern(kWidth, kHeight, 10, 12, "tinterlace=mode=interleave_top");
  ASSERT_EQ(source.size(), 10u);
  for (const int32_t surface : {NV_SURFACE_UYVY, NV_SURFACE_IYUV}) {
    for (int mode : {0, 1}) {
      TestEncoder encoder;
      ASSERT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, mode), 0);
      ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
      ASSERT_TRUE(encoder.EncodeAll(source, surface));
      const auto decoded = Decode(encoder.recorder.frames);
      ASSERT_EQ(decoded.size(), source.size());
      for (const auto& d : decoded) {
        const double before = Combing(source[static_cast<size_t>(d.pts)]);
        const double after = Combing(d.picture);
        if (mode == 1 && d.pts > 0) {
          EXPECT_LT(after * 3, before) << surface << ": " << d.pts;
        } else if (mode == 1) {
          EXPECT_GT(after * 1.5, before) << surface << ": " << d.pts;
        } else {
          EXPECT_GT(after * 1.5, before) << surface << ": " << d.pts;
        }
      }
    }
  }
}

// Pictures that lead a stream in are seen by the deinterlacer but never encoded: the
// frames are numbered from the first picture after them, and that first picture, judged
// against the lead-in's last, is deinterlaced (without a lead-in it passes as it is). A
// picture with the last flag is never a lead-in picture.
TEST(NvEncDeinterlace, LeadInPicturesPrepareTheFirstPictureAndAreNotEncoded) {
  const auto source = MakePattern(kWidth, kHeight, 10, 12, "tinterlace=mode=interleave_top");
  ASSERT_EQ(source.size(), 10u);
  constexpr int32_t kLeadIn = 2;
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, 1), 0);
  ASSERT_EQ(encoder.Set(NVVE_LEAD_IN, kLeadIn), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_TRUE(encoder.EncodeAll(source));
  EXPECT_EQ(encoder.recorder.events, Repeat("BARE", 10 - kLeadIn));
  const auto decoded = Decode(encoder.recorder.frames);
  ASSERT_EQ(decoded.size(), source.size() - kLeadIn);
  for (const auto& d : decoded) {
    const double before = Combing(source[static_cast<size_t>(d.pts + kLeadIn)]);
    EXPECT_LT(Combing(d.picture) * 3, before) << d.pts;
  }
  // The lead-in holds for one stream: the next one starts with it again, and a last
  // picture ends it early.
  ASSERT_EQ(NVCreateHWEncoder(encoder.handle()), 0);
  encoder.recorder.frames.clear();
  ASSERT_EQ(encoder.Encode(source[0], NV_SURFACE_IYUV, 0, false), 0);
  ASSERT_EQ(encoder.Encode(source[1], NV_SURFACE_IYUV, 0, true), 0);
  ASSERT_EQ(encoder.recorder.frames.size(), 1u);
  EXPECT_EQ(encoder.recorder.frames[0].number, 0);
  const Picture last = Decode(encoder.recorder.frames).at(0).picture;
  EXPECT_GT(Psnr(last, source[1]), Psnr(last, source[0]) + 3);
}

// The threads the process runs now.
size_t ProcessThreads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// An encoder on a budget of one CPU (id 1011), one of several side by side, scales and
// deinterlaces on that CPU too: it runs no more threads than one that does neither (sized
// from the process instead, the scaler and yadif start one for each CPU it may use).
TEST(NvEncBudget, ScalerAndDeinterlacerKeepToTheBudget) {
  const auto source = MakePattern(kWidth, kHeight, 4, 12, "tinterlace=mode=interleave_top");
  ASSERT_EQ(source.size(), 4u);
  size_t threads[2] = {};
  // The first encoder only starts what a process starts once (a sanitizer's own thread).
  for (const int prepared : {0, 0, 1}) {
    TestEncoder encoder;
    ASSERT_EQ(encoder.Set(NVVE_CPU_BUDGET, 1), 0);
    ASSERT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, prepared), 0);
    const size_t before = ProcessThreads();
    const int scale = prepared + 1;
    ASSERT_EQ(encoder.Open(kWidth, kHeight, kWidth * scale, kHeight * scale), 0);
    for (size_t i = 0; i + 1 < source.size(); ++i) {
      ASSERT_EQ(encoder.Encode(source[i], NV_SURFACE_IYUV, 0, false), 0);
    }
    threads[prepared] = ProcessThreads() - before;
    ASSERT_EQ(encoder.Encode(source.back(), NV_SURFACE_IYUV, 0, true), 0);
    EXPECT_EQ(Decode(encoder.recorder.frames).size(), source.size());
  }
  EXPECT_EQ(threads[1], threads[0]) << "threads beyond the encoder's own";
}

}  // namespace
}  // namespace nvenc_test

namespace nvenc_test {
namespace {

// Chroma PSNR of the two pictures, and the worst mean squared error of one chroma plane's
// bottom row.
struct ChromaError {
  double psnr = 100;
  double bottomRow = 0;
};

ChromaError CompareChroma(const Picture& a, const Picture& b) {
  ChromaError result;
  Picture chromaA = a;
  Picture chromaB = b;
  chromaA.y.clear();
  chromaB.y.clear();
  result.psnr = Psnr(chromaA, chromaB);
  const size_t width = static_cast<size_t>((a.width + 1) / 2);
  const size_t last = (static_cast<size_t>((a.height + 1) / 2) - 1) * width;
  for (const auto plane : {&Picture::u, &Picture::v}) {
    double error = 0;
    for (size_t x = 0; x < width; ++x) {
      const double d = double((a.*plane)[last + x]) - double((b.*plane)[last + x]);
      error += d * d;
    }
    result.bottomRow = std::max(result.bottomRow, error / static_cast<double>(width));
  }
  return result;
}

// A packed 4:2:2 picture of odd height goes to 4:2:0 at its own size before the
// deinterlacer; its last chroma row, which belongs to the last line alone, must come
// through as the others do (not as the green line of an unwritten row).
TEST(NvEncDeinterlace, OddHeightPackedPicturesKeepTheirBottomChroma) {
  struct Case {
    int width;
    int height;
  };
  for (const Case size : {Case{320, 239}, Case{319, 239}, Case{640, 479}}) {
    const auto source = MakePattern(size.width, size.height, 4);
    ASSERT_FALSE(source.empty());
    // The encoder takes even sizes only: the output is one line (and column) larger.
    const int outWidth = (size.width + 1) / 2 * 2;
    const int outHeight = size.height + 1;
    for (const int32_t surface : {NV_SURFACE_UYVY, NV_SURFACE_YUY2}) {
      SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                   (surface == NV_SURFACE_UYVY ? " UYVY" : " YUY2"));
      ChromaError worst[2];
      for (int mode : {0, 1}) {
        TestEncoder encoder;
        ASSERT_EQ(encoder.Set(NVVE_SET_DEINTERLACE, mode), 0);
        ASSERT_EQ(encoder.Open(size.width, size.height, outWidth, outHeight), 0);
        ASSERT_TRUE(encoder.EncodeAll(source, surface, TightPitch(surface, size.width)));
        const auto decoded = Decode(encoder.recorder.frames);
        ASSERT_EQ(decoded.size(), source.size());
        for (const auto& d : decoded) {
          const Picture& original = source[static_cast<size_t>(d.pts)];
          const ChromaError e = CompareChroma(d.picture, Scale(original, outWidth, outHeight));
          worst[mode].psnr = std::min(worst[mode].psnr, e.psnr);
          worst[mode].bottomRow = std::max(worst[mode].bottomRow, e.bottomRow);
        }
      }
      // An unwritten row is off by about 128 levels (an error above 10000).
      EXPECT_LT(worst[1].bottomRow, 4 * worst[0].bottomRow + 100);
      EXPECT_GT(worst[1].psnr, worst[0].psnr - 6.0);
    }
  }
}

}  // namespace
}  // namespace nvenc_test
