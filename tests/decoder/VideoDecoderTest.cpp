// The decoder on real files: which stream it decodes, that every picture comes out, the
// timestamps, the messages and the read position.
#include "decoder/VideoDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "TestClips.h"
#include "common/TestSupport.h"
#include "decoder/FrameConverter.h"

namespace {

using decoder_test::Clip;
using decoder_test::ProbeFrameCount;
using testing_support::LogCapture;

// Opens `path`, decodes the listed video stream at `position` to its end and gathers what
// came out.
struct DecodeRun {
  VideoStreamInfo info{};
  std::vector<int64_t> timestamps;
};

DecodeRun DecodeAll(CVideoDecoder& decoder, CFrameConverter& converter, const std::string& path,
                    int position = 0) {
  DecodeRun run;
  EXPECT_TRUE(decoder.OpenInput(path.c_str()));
  decoder.GetStreamInfo(position, &run.info);
  converter.Configure(run.info.pixelFormat, run.info.width, run.info.height, 0, 0, 0, 0);
  EXPECT_TRUE(decoder.InitDecoder(run.info.streamIndex));
  int64_t timestamp = 0;
  while (decoder.DecodeFrame(&timestamp, converter)) run.timestamps.push_back(timestamp);
  return run;
}

// Opens `path` and sets the converter up for its first listed video stream, which it
// describes; InitDecoder is left to the caller.
VideoStreamInfo OpenFirstStream(CVideoDecoder& decoder, CFrameConverter& converter,
                                const std::string& path) {
  VideoStreamInfo info{};
  EXPECT_TRUE(decoder.OpenInput(path.c_str()));
  decoder.GetStreamInfo(0, &info);
  converter.Configure(info.pixelFormat, info.width, info.height, 0, 0, 0, 0);
  return info;
}

void ExpectMessage(const LogCapture& log, const std::string& text, int32_t level) {
  const auto found = log.Matching(text);
  ASSERT_EQ(found.size(), 1u) << text;
  EXPECT_EQ(found[0].text, text);
  EXPECT_EQ(found[0].level, level);
  EXPECT_EQ(found[0].tag, "NVDEC");
  EXPECT_NE(found[0].file.find("VideoDecoder"), std::string::npos) << found[0].file;
}

TEST(VideoDecoder, HandsOutEveryPictureOfAStreamWithBPictures) {
  const std::string& path = Clip("bframes.mp4");
  CVideoDecoder decoder;
  CFrameConverter converter;
  const DecodeRun run = DecodeAll(decoder, converter, path);
  EXPECT_EQ(int64_t(run.timestamps.size()), ProbeFrameCount(path));
  EXPECT_EQ(run.timestamps.size(), 50u);
  // Presentation order in the stream's time base: one picture is 1/25 s.
  ASSERT_FALSE(run.timestamps.empty());
  const int64_t step = run.info.timeBase.den / (25 * run.info.timeBase.num);
  EXPECT_EQ(run.timestamps.front(), run.info.startTime);
  for (size_t i = 1; i < run.timestamps.size(); ++i) {
    EXPECT_EQ(run.timestamps[i] - run.timestamps[i - 1], step) << "picture " << i;
  }

  // At the end: false again on every call, the caller's timestamp untouched.
  LogCapture log(7);
  int64_t timestamp = 12345;
  EXPECT_FALSE(decoder.DecodeFrame(&timestamp, converter));
  EXPECT_FALSE(decoder.DecodeFrame(&timestamp, converter));
  EXPECT_EQ(timestamp, 12345);
  EXPECT_EQ(log.Matching("End Of File").size(), 2u);
  EXPECT_EQ(log.Matching("End Of File")[0].level, 6);
  decoder.Close();
}

TEST(VideoDecoder, PictureMatchesFfmpegsOwnDecoding) {
  const std::string& path = Clip("bframes.mp4");
  testing_support::ScratchDir scratch;
  const std::string raw = scratch.File("pictures.yuv");
  ASSERT_TRUE(testing_support::RunFfmpeg(
      {"-i", path, "-frames:v", "3", "-f", "rawvideo", "-pix_fmt", "yuv420p", raw}));
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> expected{std::istreambuf_iterator<char>(in), {}};
  const size_t pictureBytes = 320 * 240 * 3 / 2;
  ASSERT_EQ(expected.size(), 3 * pictureBytes);

  CVideoDecoder decoder;
  CFrameConverter converter;
  const VideoStreamInfo info = OpenFirstStream(decoder, converter, path);
  ASSERT_TRUE(decoder.InitDecoder(info.streamIndex));
  int64_t timestamp = 0;
  for (size_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(decoder.DecodeFrame(&timestamp, converter));
    EXPECT_EQ(0, std::memcmp(converter.GetBuffer(), expected.data() + n * pictureBytes,
                             pictureBytes))
        << "picture " << n;
  }
  decoder.Close();
}

TEST(VideoDecoder, AudioBeforeVideoIsDroppedUndecoded) {
  const std::string& path = Clip("audio_first.mkv");
  CVideoDecoder decoder;
  CFrameConverter converter;
  const DecodeRun run = DecodeAll(decoder, converter, path);
  EXPECT_EQ(decoder.GetStreamCount(), 1);
  EXPECT_EQ(run.info.streamIndex, 1);
  EXPECT_EQ(run.info.width, 160);
  EXPECT_EQ(int64_t(run.timestamps.size()), ProbeFrameCount(path));
  EXPECT_EQ(converter.GetOutputWidth(), 160);
  decoder.Close();
}

TEST(VideoDecoder, SecondVideoStreamIsDecodedAlone) {
  const std::string& path = Clip("two_video.mkv");
  CVideoDecoder decoder;
  CFrameConverter converter;
  ASSERT_TRUE(decoder.OpenInput(path.c_str()));
  ASSERT_EQ(decoder.GetStreamCount(), 2);
  VideoStreamInfo first{};
  decoder.GetStreamInfo(0, &first);
  EXPECT_EQ(first.streamIndex, 0);
  EXPECT_EQ(first.width, 160);
  decoder.Close();

  const DecodeRun run = DecodeAll(decoder, converter, path, 1);
  EXPECT_EQ(run.info.streamIndex, 1);
  EXPECT_EQ(run.info.width, 96);
  EXPECT_EQ(run.info.height, 64);
  // 2 s of the second stream; the first one's 25 pictures are not among them.
  EXPECT_EQ(int64_t(run.timestamps.size()), ProbeFrameCount(path, 1));
  EXPECT_EQ(run.timestamps.size(), 50u);
  decoder.Close();
}

TEST(VideoDecoder, AudioOnlyInputHasNoVideoStream) {
  const std::string& path = Clip("audio_only.m4a");
  CVideoDecoder decoder;
  CFrameConverter converter;
  LogCapture log(7);
  EXPECT_FALSE(decoder.OpenInput(path.c_str()));
  ExpectMessage(log, "Didn't find a video stream " + path, 3);
  EXPECT_EQ(decoder.GetStreamCount(), 0);
  // The audio stream is not a video stream to decode.
  EXPECT_FALSE(decoder.InitDecoder(0));
  int64_t timestamp = 7;
  EXPECT_FALSE(decoder.DecodeFrame(&timestamp, converter));
  EXPECT_EQ(timestamp, 7);
  decoder.Close();
}

TEST(VideoDecoder, MissingFileIsReported) {
  testing_support::ScratchDir scratch;
  const std::string path = scratch.File("missing.mp4");
  CVideoDecoder decoder;
  CFrameConverter converter;
  LogCapture log(7);
  EXPECT_FALSE(decoder.OpenInput(path.c_str()));
  ExpectMessage(log, "Could not open file " + path, 3);
  // FFmpeg's reason comes next, on a line of its own.
  const auto messages = log.Messages();
  const auto failure = std::find_if(messages.begin(), messages.end(), [&](const auto& m) {
    return m.text == "Could not open file " + path;
  });
  ASSERT_NE(failure, messages.end());
  ASSERT_NE(failure + 1, messages.end());
  EXPECT_EQ(failure[1].text, "No such file or directory");
  EXPECT_EQ(failure[1].level, 3);
  EXPECT_EQ(decoder.GetStreamCount(), 0);
  EXPECT_EQ(decoder.GetBytePosition(), -1);
  EXPECT_EQ(decoder.GetByteSize(), -1);
  EXPECT_FALSE(decoder.InitDecoder(0));
  int64_t timestamp = 0;
  EXPECT_FALSE(decoder.DecodeFrame(&timestamp, converter));
  decoder.Close();
  decoder.Close();
}

TEST(VideoDecoder, UnknownCodecIsReported) {
  const std::string& path = Clip("unknown_codec.mkv");
  CVideoDecoder decoder;
  ASSERT_TRUE(decoder.OpenInput(path.c_str()));
  LogCapture log(7);
  EXPECT_FALSE(decoder.InitDecoder(0));
  ExpectMessage(log, "Codec not found: tag= 0", 3);
  decoder.Close();
}

TEST(VideoDecoder, InitDecoderRefusesStreamsItCannotDecode) {
  CVideoDecoder decoder;
  LogCapture log(7);
  EXPECT_FALSE(decoder.InitDecoder(0));  // no input yet
  const std::string& path = Clip("audio_first.mkv");
  ASSERT_TRUE(decoder.OpenInput(path.c_str()));
  EXPECT_FALSE(decoder.InitDecoder(-1));
  EXPECT_FALSE(decoder.InitDecoder(0));  // the audio stream
  EXPECT_FALSE(decoder.InitDecoder(2));  // no such stream
  EXPECT_TRUE(decoder.InitDecoder(1));
  // Refused without a failure message (traces aside).
  for (const auto& message : log.Messages()) EXPECT_GT(message.level, 3) << message.text;
  decoder.Close();
}

TEST(VideoDecoder, ResolutionChangingMidwayDecodesToTheEnd) {
  const std::string& path = Clip("changing.h264");
  const int64_t expected = ProbeFrameCount(path);
  ASSERT_EQ(expected, 75);
  // Configured for the first size, and for a smaller and a larger one with borders.
  struct Setup {
    int width, height, pad;
  };
  for (const Setup& setup : {Setup{0, 0, 0}, Setup{160, 120, 4}, Setup{480, 360, 2}}) {
    CVideoDecoder decoder;
    CFrameConverter converter;
    ASSERT_TRUE(decoder.OpenInput(path.c_str()));
    VideoStreamInfo info{};
    decoder.GetStreamInfo(0, &info);
    EXPECT_EQ(info.width, 320);
    const int width = setup.width ? setup.width : info.width;
    const int height = setup.height ? setup.height : info.height;
    converter.Configure(info.pixelFormat, width, height, setup.pad, setup.pad, setup.pad,
                        setup.pad);
    ASSERT_TRUE(decoder.InitDecoder(info.streamIndex));
    int64_t timestamp = 0;
    int64_t pictures = 0;
    while (decoder.DecodeFrame(&timestamp, converter)) ++pictures;
    EXPECT_EQ(pictures, expected) << width;
    EXPECT_EQ(converter.GetOutputWidth(), width + 2 * setup.pad);
    decoder.Close();
  }
}

TEST(VideoDecoder, BytePositionAdvancesToTheInputSize) {
  // The index comes first, so the pictures run to the last byte.
  const std::string& path = Clip("bframes.mp4");
  const auto size = int64_t(std::filesystem::file_size(path));
  CVideoDecoder decoder;
  CFrameConverter converter;
  ASSERT_TRUE(decoder.OpenInput(path.c_str()));
  EXPECT_EQ(decoder.GetByteSize(), size);
  VideoStreamInfo info{};
  decoder.GetStreamInfo(0, &info);
  converter.Configure(info.pixelFormat, info.width, info.height, 0, 0, 0, 0);
  ASSERT_TRUE(decoder.InitDecoder(info.streamIndex));
  int64_t timestamp = 0;
  int64_t last = decoder.GetBytePosition();
  EXPECT_GE(last, 0);
  std::vector<int64_t> positions;
  while (decoder.DecodeFrame(&timestamp, converter)) {
    const int64_t position = decoder.GetBytePosition();
    EXPECT_GE(position, last);
    EXPECT_LE(position, size);
    positions.push_back(position);
    last = position;
  }
  ASSERT_FALSE(positions.empty());
  EXPECT_LT(positions.front(), positions.back());
  EXPECT_EQ(decoder.GetBytePosition(), size);
  decoder.Close();
  EXPECT_EQ(decoder.GetBytePosition(), -1);
  EXPECT_EQ(decoder.GetByteSize(), -1);
}

TEST(ReadRetry, StalledInputIsWaitedForUntilItRecoversOrIsInterrupted) {
  LogCapture log(7);
  const auto never = [] { return false; };
  // Longer than any bound a retry count could have: the input is still read on.
  constexpr int kStalls = 150;
  int calls = 0;
  int result = ReadWithRetry([&] { return ++calls <= kStalls ? AVERROR(EAGAIN) : 0; }, never);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(calls, kStalls + 1);
  const auto retries = log.Matching("Read packet again");
  ASSERT_EQ(int(retries.size()), kStalls);
  EXPECT_EQ(retries[0].level, 6);
  EXPECT_EQ(retries[0].tag, "NVDEC");

  // Only the interrupt ends the wait, with the stalled read's answer.
  int asked = 0;
  calls = 0;
  result = ReadWithRetry([&] { ++calls; return AVERROR(EAGAIN); }, [&] { return ++asked == 3; });
  EXPECT_EQ(result, AVERROR(EAGAIN));
  EXPECT_EQ(calls, 3);
}

TEST(ReadRetry, InputThatRecoversIsReadOn) {
  LogCapture log(7);
  const auto never = [] { return false; };
  int calls = 0;
  const int result = ReadWithRetry([&] { return ++calls < 3 ? AVERROR(EAGAIN) : 0; }, never);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log.Matching("Read packet again").size(), 2u);
  EXPECT_EQ(ReadWithRetry([] { return AVERROR_EOF; }, never), AVERROR_EOF);
  EXPECT_EQ(log.Matching("Read packet again").size(), 2u);
}

}  // namespace

namespace {

TEST(VideoDecoder, BareJpegPicturesDecodeInOrderThroughTheConversion) {
  const std::string& path = Clip("frames.mjpeg");
  CVideoDecoder decoder;
  CFrameConverter converter;
  const DecodeRun run = DecodeAll(decoder, converter, path);
  EXPECT_EQ(run.info.pixelFormat, AV_PIX_FMT_YUVJ420P);
  EXPECT_EQ(converter.GetSurfaceFormat(), 4);
  EXPECT_EQ(int64_t(run.timestamps.size()), ProbeFrameCount(path));
  for (size_t i = 1; i < run.timestamps.size(); ++i) {
    EXPECT_GT(run.timestamps[i], run.timestamps[i - 1]) << "picture " << i;
  }
  decoder.Close();
}

}  // namespace

namespace {

// Every picture of the listed video stream, as the converter hands it over.
std::vector<std::vector<uint8_t>> ConvertedPictures(const std::string& path,
                                                    std::vector<int64_t>* timestamps) {
  CVideoDecoder decoder;
  CFrameConverter converter;
  std::vector<std::vector<uint8_t>> pictures;
  const VideoStreamInfo info = OpenFirstStream(decoder, converter, path);
  EXPECT_TRUE(decoder.InitDecoder(info.streamIndex));
  const size_t bytes = static_cast<size_t>(info.width * info.height * 3 / 2);
  int64_t timestamp = 0;
  while (decoder.DecodeFrame(&timestamp, converter)) {
    pictures.emplace_back(converter.GetBuffer(), converter.GetBuffer() + bytes);
    timestamps->push_back(timestamp);
  }
  return pictures;
}

// A range with a lead-in keeps the pictures just before its start, oldest first, and hands
// out its own pictures from the start as it does without: at a start on a key picture
// (the seek then goes to the key picture before), between key pictures, one picture after
// the source's first (one picture before it) and at the source's first (none), in a file
// with an index and in a TS without one.
TEST(VideoDecoder, LeadInIsThePicturesJustBeforeTheRangeStart) {
  testing_support::ScratchDir scratch;
  struct Case {
    const char* file;
    size_t start;  // the range's first picture, in display order
    size_t leadIn;  // pictures expected before it
  };
  const Case cases[] = {{"keys.mp4", 50, 2}, {"keys.ts", 50, 2}, {"keys.mp4", 37, 2},
                        {"keys.ts", 26, 2},  {"keys.mp4", 1, 1}, {"keys.ts", 0, 0}};
  for (const char* file : {"keys.mp4", "keys.ts"}) {
    ASSERT_TRUE(testing_support::RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                            "-t", "3", "-c:v", "libx264", "-g", "25", "-bf", "2",
                                            "-pix_fmt", "yuv420p", scratch.File(file)}));
  }
  for (const Case& c : cases) {
    const std::string path = scratch.File(c.file);
    std::vector<int64_t> timestamps;
    const auto pictures = ConvertedPictures(path, &timestamps);
    ASSERT_EQ(pictures.size(), 75u) << c.file;
    CVideoDecoder decoder;
    CFrameConverter converter;
    const VideoStreamInfo info = OpenFirstStream(decoder, converter, path);
    const CPictureRange whole({}, decoder.InputContext()->start_time, info.timeBase);
    decoder.SetRange({whole.SourceTimeUs(timestamps[c.start]), SourceRange::kOpenEnd});
    decoder.SetLeadIn(2);
    ASSERT_TRUE(decoder.InitDecoder(info.streamIndex));
    ASSERT_TRUE(decoder.RangeHasPicture());
    ASSERT_EQ(decoder.LeadInPictures(), static_cast<int32_t>(c.leadIn)) << c.file << " " << c.start;
    for (size_t k = c.start - c.leadIn; k < c.start; ++k) {
      ASSERT_TRUE(decoder.TakeLeadIn(converter));
      EXPECT_TRUE(std::equal(pictures[k].begin(), pictures[k].end(), converter.GetBuffer()))
          << c.file << " " << c.start << ": lead-in picture " << k;
    }
    EXPECT_FALSE(decoder.TakeLeadIn(converter));
    int64_t timestamp = 0;
    ASSERT_TRUE(decoder.DecodeFrame(&timestamp, converter));
    EXPECT_EQ(timestamp, timestamps[c.start]) << c.file << " " << c.start;
    EXPECT_TRUE(std::equal(pictures[c.start].begin(), pictures[c.start].end(),
                           converter.GetBuffer()));
    decoder.Close();
  }
}

}  // namespace
