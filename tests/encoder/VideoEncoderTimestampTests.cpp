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
  AVRational inputTimeBase;
  std::vector<int64_t> inputs;    // the last one is submitted with the last flag
  std::vector<int64_t> expected;  // pts in the stream time base (1/1000 for matroska)
};

class VideoEncoderTimestamps : public FakeEncoderTest,
                               public ::testing::WithParamInterface<TimestampCase> {};

// Matroska keeps the requested stream time base of 1/1000; at 30000/1001 a frame lasts
// 33 ms there.
TEST_P(VideoEncoderTimestamps, StepsFollowTheInputIntervals) {
  const auto& c = GetParam();
  const std::string path = dir.File("ts.mkv");
  {
    CVideoEncoder encoder;
    OutputSettings settings;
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
  for (const auto& packet : probe.packets) {
    EXPECT_EQ(packet.dts, packet.pts);  // no B pictures
    EXPECT_EQ(packet.duration, 33);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderTimestamps,
    ::testing::Values(
        TimestampCase{"NinetyKilohertz", {1, 90000}, {0, 3000, 6000}, {0, 33, 66}},
        // The first step runs from 0 to the first input: ten seconds is too long a step.
        TimestampCase{"StartAtTenSeconds", {1, 90000}, {900000, 903000, 906000}, {0, 33, 66}},
        // 79 ms is 2.4 frames and taken; 82 is still below 2.5 frames; 83 is not.
        TimestampCase{"BelowTwoAndAHalfFrames", {1, 1000}, {0, 79, 161, 244},
                      {0, 33, 112, 194}},
        TimestampCase{"FromTwoAndAHalfFrames", {1, 1000}, {0, 33, 116, 200}, {0, 33, 66, 99}},
        // Equal and falling inputs, and the job's final call with 0, step one frame.
        TimestampCase{"EqualAndFalling", {1, 1000}, {0, 100, 100, 50, 0},
                      {0, 33, 66, 99, 132}}),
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
      for (int i = 0; i < 7; ++i) ASSERT_TRUE(encoder.EncodeFrame(i * 3003, converter, i == 6));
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
    EXPECT_EQ(EncoderTexts(capture),
              (std::vector<std::string>{"Write frame fail with pts=0 dts=34"}));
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
