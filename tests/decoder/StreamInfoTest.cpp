// The description of a video stream, and where it falls back to the container's values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "TestClips.h"
#include "decoder/VideoDecoder.h"

namespace {

using decoder_test::Clip;
using decoder_test::ProbeValue;

VideoStreamInfo Describe(const std::string& path) {
  CVideoDecoder decoder;
  VideoStreamInfo info{};
  EXPECT_TRUE(decoder.OpenInput(path.c_str()));
  decoder.GetStreamInfo(0, &info);
  decoder.Close();
  return info;
}

int64_t ProbeInt(const std::string& path, const std::string& entry) {
  return std::stoll(ProbeValue(path, entry, "v:0"));
}

// A container time (ffprobe's seconds) in units of `timeBase`, to the nearest unit.
int64_t InUnits(const std::string& seconds, AVRational timeBase) {
  return std::llround(std::stod(seconds) * timeBase.den / timeBase.num);
}

TEST(StreamInfo, DescribesAStreamFromItsOwnFields) {
  const std::string& path = Clip("bframes.mp4");
  const VideoStreamInfo info = Describe(path);
  EXPECT_EQ(info.streamIndex, 0);
  EXPECT_EQ(info.width, 320);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.pixelFormat, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(info.frameRate.num, 25);
  EXPECT_EQ(info.frameRate.den, 1);
  EXPECT_EQ(info.sampleAspect.num, 1);
  EXPECT_EQ(info.sampleAspect.den, 1);
  EXPECT_EQ(info.timeBase.num, 1);
  EXPECT_EQ(info.timeBase.den, 12800);
  EXPECT_EQ(info.duration, ProbeInt(path, "stream=duration_ts"));
  EXPECT_EQ(info.duration, 2 * 12800);
  EXPECT_EQ(info.startTime, 0);
  EXPECT_EQ(info.bitRate, ProbeInt(path, "stream=bit_rate"));
  EXPECT_GT(info.bitRate, 0);
  EXPECT_EQ(info.bitRateTolerance, 4000000);  // FFmpeg's default for a codec context
}

TEST(StreamInfo, DurationAndBitRateFallBackToTheContainer) {
  // Matroska keeps neither a duration nor a bit rate per stream.
  const std::string& path = Clip("plain.mkv");
  ASSERT_EQ(ProbeValue(path, "stream=duration", "v:0"), "N/A");
  ASSERT_EQ(ProbeValue(path, "stream=bit_rate", "v:0"), "N/A");
  const VideoStreamInfo info = Describe(path);
  ASSERT_EQ(info.timeBase.den, 1000);
  // 2 s of container duration in a time base of 1/1000.
  EXPECT_EQ(info.duration, 2000);
  EXPECT_EQ(info.duration, InUnits(ProbeValue(path, "format=duration"), info.timeBase));
  EXPECT_EQ(info.bitRate, std::stoll(ProbeValue(path, "format=bit_rate")));
}

TEST(StreamInfo, StartTimeOfZeroFallsBackToTheContainersEarlierStart) {
  // The audio starts before the video, so the container starts below zero.
  const std::string& path = Clip("negative_start.mkv");
  ASSERT_EQ(std::stod(ProbeValue(path, "stream=start_time", "v:0")), 0.0);
  const std::string containerStart = ProbeValue(path, "format=start_time");
  ASSERT_LT(std::stod(containerStart), 0.0);
  const VideoStreamInfo info = Describe(path);
  EXPECT_LT(info.startTime, 0);
  EXPECT_EQ(info.startTime, InUnits(containerStart, info.timeBase));
}

TEST(StreamInfo, SampleAspectFallsBackToTheStreams) {
  // Raw video carries no aspect of its own; the container says 16:9 for 64 x 48.
  const VideoStreamInfo info = Describe(Clip("raw_aspect.mkv"));
  EXPECT_EQ(info.sampleAspect.num, 4);
  EXPECT_EQ(info.sampleAspect.den, 3);
}

TEST(StreamInfo, UnknownTimesStayUnknown) {
  const std::string& path = Clip("frames.mjpeg");
  ASSERT_EQ(ProbeValue(path, "format=duration"), "N/A");
  const VideoStreamInfo info = Describe(path);
  EXPECT_EQ(info.duration, AV_NOPTS_VALUE);
  EXPECT_EQ(info.startTime, AV_NOPTS_VALUE);
  EXPECT_EQ(info.pixelFormat, AV_PIX_FMT_YUVJ420P);
}

TEST(StreamInfo, PositionsOutsideTheListLeaveTheDescriptionAlone) {
  CVideoDecoder decoder;
  VideoStreamInfo info{};
  info.streamIndex = 77;
  decoder.GetStreamInfo(0, &info);  // nothing open
  ASSERT_TRUE(decoder.OpenInput(Clip("bframes.mp4").c_str()));
  decoder.GetStreamInfo(1, &info);
  decoder.GetStreamInfo(-1, &info);
  decoder.GetStreamInfo(0, nullptr);
  EXPECT_EQ(info.streamIndex, 77);
  decoder.Close();
}

}  // namespace
