// Output timestamps, decode timestamps, key flags and the writer against the encoder
// double, read back from the written file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "FakeEncoderTest.h"
#include "OutputProbe.h"

using encoder_test::EncoderTexts;
using encoder_test::FakeEncoderTest;
using encoder_test::OutputSettings;
using encoder_test::ProbeOutput;
using encoder_test::PtsOf;
using encoder_test::StartOutput;
using testing_support::LogCapture;

namespace {

struct TimestampCase {
  const char* name;
  AVRational frameRate;
  AVRational inputTimeBase;
  std::vector<int64_t> inputs;    // the last one is submitted with the last flag
  std::vector<int64_t> expected;  // pts in the stream time base (1/1000 for matroska)
};

class VideoEncoderTimestamps : public FakeEncoderTest,
                               public ::testing::WithParamInterface<TimestampCase> {};

// Matroska keeps the requested stream time base of 1/1000: a frame lasts 40 ms at 25 fps,
// 33.367 ms at 30000/1001 (written as 33 in the packets' durations).
TEST_P(VideoEncoderTimestamps, FollowTheInputTimeline) {
  const auto& c = GetParam();
  const std::string path = dir.File("ts.mkv");
  {
    CVideoEncoder encoder;
    OutputSettings settings;
    settings.frameRateNum = c.frameRate.num;
    settings.frameRateDen = c.frameRate.den;
    settings.inputTimeBase = c.inputTimeBase;
    ASSERT_TRUE(StartOutput(encoder, path, "matroska", settings));
    CFrameConverter converter;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      ASSERT_TRUE(encoder.EncodeFrame(c.inputs[i], converter, i + 1 == c.inputs.size()));
    }
    encoder.CloseOutput();
  }
  const auto probe = ProbeOutput(path);
  ASSERT_TRUE(probe.ok) << probe.errors;
  EXPECT_EQ(PtsOf(probe), c.expected);
  const int64_t frame = 1000 * c.frameRate.den / c.frameRate.num;
  for (const auto& packet : probe.packets) {
    EXPECT_EQ(packet.dts, packet.pts);  // no B pictures
    EXPECT_EQ(packet.duration, frame);
  }
}

constexpr AVRational kNtsc{30000, 1001};
constexpr AVRational kPal{25, 1};
constexpr AVRational kMilli{1, 1000};
constexpr AVRational k90k{1, 90000};

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderTimestamps,
    ::testing::Values(
        // 6000/90000 s is 66.67 ms: rounded once, not as two steps of 33.
        TimestampCase{"NinetyKilohertz", kNtsc, k90k, {0, 3000, 6000}, {0, 33, 67}},
        TimestampCase{"StartAtTenSeconds", kNtsc, k90k, {900000, 903000, 906000}, {0, 33, 67}},
        // Irregular gaps stay as they are: 10 ms, 2.5 frames (exactly 100 ms), 1.5 s.
        TimestampCase{"GapsAreKept", kPal, kMilli, {0, 40, 50, 150, 1650}, {0, 40, 50, 150, 1650}},
        // Ten seconds is the longest real gap; one 90 kHz tick more is a discontinuity.
        TimestampCase{"TenSecondGapIsKept", kPal, k90k, {0, 900000, 903600}, {0, 10000, 10040}},
        TimestampCase{"LongerGapIsOneFrame", kPal, k90k, {0, 900001, 903601}, {0, 40, 80}},
        // One tick of the input is a positive step; an equal pts is not.
        TimestampCase{"OneTickIsKept", kPal, kMilli, {0, 1, 41}, {0, 1, 41}},
        TimestampCase{"EqualPtsIsOneFrame", kPal, kMilli, {0, 40, 40, 80}, {0, 40, 80, 120}},
        // 30/90000 s does not reach the next millisecond: one frame instead; the next
        // step (3570 ticks) counts from the exact time, not from the rounded one.
        TimestampCase{"StepBelowAnOutputTickIsOneFrame", kPal, k90k, {0, 3600, 3630, 7200},
                      {0, 40, 80, 120}},
        // Equal and falling inputs, and the job's final call with 0, step one frame
        // each, a frame of 1001/30 ms kept exactly.
        TimestampCase{"EqualAndFalling", kNtsc, kMilli, {0, 100, 100, 50, 0},
                      {0, 100, 133, 167, 200}},
        // A clock that jumps an hour ahead, or back, joins up after one frame.
        TimestampCase{"JumpsAheadAndBack", kPal, k90k,
                      {0, 3600, 324003600, 324007200, 7200, 10800},
                      {0, 40, 80, 120, 160, 200}}),
    [](const auto& info) { return std::string(info.param.name); });

// MP4 lists the key frames in its sync sample table ("stss"), taken from the packets'
// key flags. (Readers that parse the slices decide for themselves, so ffprobe cannot show
// the flag the writer set.)
std::vector<uint32_t> SyncSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t box = bytes.find("stss");
  if (box == std::string::npos || box + 12 > bytes.size()) return {};
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
    return v;
  };
  std::vector<uint32_t> samples;
  const uint32_t count = word(box + 8);
  for (uint32_t i = 0; i < count; ++i) samples.push_back(word(box + 12 + 4 * i));
  return samples;
}

TEST_F(FakeEncoderTest, PictureTypeOneIsTheOnlyKeyFrame) {
  const std::string path = dir.File("keys.mp4");
  {
    CVideoEncoder encoder;
    ASSERT_TRUE(StartOutput(encoder, path, "mp4"));
    const int32_t types[] = {1, 2, 3, 1, 2};
    for (int32_t k = 0; k < 5; ++k) {
      FakeNvEncFrame frame = FakeNvEnc_DefaultFrame(k);
      frame.pictureType = types[k];
      FakeNvEnc_ScriptEncode(k, {frame});
    }
    CFrameConverter converter;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(encoder.EncodeFrame(i * 3003, converter, i == 4));
    encoder.CloseOutput();
  }
  EXPECT_EQ(SyncSamples(path), (std::vector<uint32_t>{1, 4}));  // samples count from 1
}

// Frames coming back in decode order (a held-back picture, then P before B): the pts are
// those of their pictures, the dts increase strictly and never pass the pts. Matroska
// keeps no dts; that the muxer took every packet is what shows there.
TEST_F(FakeEncoderTest, ReorderedFramesGetIncreasingDecodeTimestamps) {
  for (const char* container : {"matroska", "mp4", "flv"}) {
    SCOPED_TRACE(container);
    FakeNvEnc_Reset();
    const std::string path = dir.File(std::string("b.") + container);
    {
      CVideoEncoder encoder;
      OutputSettings settings;
      settings.bFrames = 1;
      settings.frameRateNum = 25;  // 40 ms, a whole number of ticks in every container
      settings.frameRateDen = 1;
      ASSERT_TRUE(StartOutput(encoder, path, container, settings));
      auto frame = [](int32_t number, int32_t type) {
        FakeNvEncFrame f = FakeNvEnc_DefaultFrame(number);
        f.pictureType = type;
        return f;
      };
      // Pictures 0..6 as I B P B P B P, delivered I, P2, B1, P4, B3, P6, B5.
      FakeNvEnc_ScriptEncode(0, {frame(0, 1)});
      FakeNvEnc_ScriptEncode(1, {});
      FakeNvEnc_ScriptEncode(2, {frame(2, 2), frame(1, 3)});
      FakeNvEnc_ScriptEncode(3, {});
      FakeNvEnc_ScriptEncode(4, {frame(4, 2), frame(3, 3)});
      FakeNvEnc_ScriptEncode(5, {});
      FakeNvEnc_ScriptEncode(6, {frame(6, 2), frame(5, 3)});
      CFrameConverter converter;
      for (int i = 0; i < 7; ++i) ASSERT_TRUE(encoder.EncodeFrame(i * 3600, converter, i == 6));
      encoder.CloseOutput();
    }
    const auto probe = ProbeOutput(path);
    ASSERT_EQ(probe.packets.size(), 7u) << probe.errors;
    std::vector<int64_t> pts = PtsOf(probe);
    std::sort(pts.begin(), pts.end());
    EXPECT_EQ(pts.back() - pts.front(), 6 * (pts[1] - pts[0]));  // one frame apart
    if (!probe.packets[1].hasDts) continue;
    for (size_t i = 0; i < probe.packets.size(); ++i) {
      EXPECT_LE(probe.packets[i].dts, probe.packets[i].pts) << i;
      if (i > 0) {
        EXPECT_GT(probe.packets[i].dts, probe.packets[i - 1].dts) << i;
      }
    }
  }
}

TEST_F(FakeEncoderTest, UnknownFrameNumbersGetTimestampsFromTheFrameRate) {
  const std::string path = dir.File("fallback.mkv");
  {
    CVideoEncoder encoder;
    ASSERT_TRUE(StartOutput(encoder, path, "matroska"));  // 1/1000 and 30000/1001
    FakeNvEnc_ScriptEncode(0, {FakeNvEnc_DefaultFrame(0)});
    FakeNvEncFrame sixty = FakeNvEnc_DefaultFrame(1);
    sixty.frameNumber = 60;
    FakeNvEncFrame ninety = FakeNvEnc_DefaultFrame(2);
    ninety.frameNumber = 90;
    FakeNvEnc_ScriptEncode(1, {sixty, ninety});
    LogCapture capture;
    CFrameConverter converter;
    ASSERT_TRUE(encoder.EncodeFrame(0, converter, false));
    ASSERT_TRUE(encoder.EncodeFrame(3000, converter, true));
    EXPECT_EQ(EncoderTexts(capture),
              (std::vector<std::string>{"Wrong frame num 60 calc TS from num 2001",
                                        "Wrong frame num 90 calc TS from num 3003"}));
    encoder.CloseOutput();
  }
  EXPECT_EQ(PtsOf(ProbeOutput(path)), (std::vector<int64_t>{0, 2001, 3003}));
}

// A frame rate with a zero numerator leaves no rate to count with: the fallback counts
// whole frame durations instead of dividing by zero.
TEST_F(FakeEncoderTest, FallbackWithAZeroRateCountsFrameDurations) {
  CVideoEncoder encoder;
  OutputSettings settings;
  settings.frameRateNum = 0;
  ASSERT_TRUE(StartOutput(encoder, dir.File("zero.mkv"), "matroska", settings));
  FakeNvEncFrame frame = FakeNvEnc_DefaultFrame(0);
  frame.frameNumber = 7;
  FakeNvEnc_ScriptEncode(0, {frame});
  LogCapture capture;
  CFrameConverter converter;
  EXPECT_TRUE(encoder.EncodeFrame(0, converter, true));
  // Without a rate a frame lasts one tick of the stream.
  EXPECT_EQ(EncoderTexts(capture),
            (std::vector<std::string>{"Wrong frame num 7 calc TS from num 7"}));
  encoder.CloseOutput();
}

TEST_F(FakeEncoderTest, FailedWriteStopsAndCloseDiscardsTheRest) {
  const std::string path = dir.File("fail.mkv");
  CVideoEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    FakeNvEnc_Reset();
    ASSERT_TRUE(StartOutput(encoder, path, "matroska"));
    // Picture 1 first, then picture 0: its pts falls below the dts already used, which
    // the muxer refuses; picture 2 stays queued.
    FakeNvEnc_ScriptEncode(0, {});
    FakeNvEnc_ScriptEncode(1, {FakeNvEnc_DefaultFrame(1), FakeNvEnc_DefaultFrame(0),
                               FakeNvEnc_DefaultFrame(2)});
    LogCapture capture;
    CFrameConverter converter;
    ASSERT_TRUE(encoder.EncodeFrame(0, converter, false));
    EXPECT_FALSE(encoder.EncodeFrame(3000, converter, false));
    // The muxer's reason follows the message on a line of its own.
    EXPECT_EQ(EncoderTexts(capture), (std::vector<std::string>{
                                         "Write frame fail with pts=0 dts=34", "Invalid argument"}));
    EXPECT_EQ(encoder.QueuedFrames(), 1);
    encoder.CloseOutput();
    EXPECT_EQ(encoder.QueuedFrames(), 0);
  }
}

TEST_F(FakeEncoderTest, EncoderErrorIsReportedAfterWritingWhatCame) {
  CVideoEncoder encoder;
  ASSERT_TRUE(StartOutput(encoder, dir.File("enc.mkv"), "matroska"));
  FakeNvEnc_FailCall("NVEncodeFrame", 1);
  LogCapture capture;
  CFrameConverter converter;
  EXPECT_TRUE(encoder.EncodeFrame(0, converter, false));
  EXPECT_FALSE(encoder.EncodeFrame(3000, converter, true));
  EXPECT_EQ(EncoderTexts(capture),
            (std::vector<std::string>{"EncodeFrame() error when encoding frame "}));
  const auto calls = FakeNvEnc_CallsTo("NVEncodeFrame");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].frame.lastFrame, 1);
  EXPECT_EQ(calls[1].frame.surfaceFormat, NV_SURFACE_IYUV);
  EXPECT_EQ(calls[1].frame.pictureStructure, 3);
  EXPECT_EQ(calls[1].frame.width, 64);
  encoder.CloseOutput();
}

}  // namespace
