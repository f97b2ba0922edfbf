// The video encoder with the real encoder library: whole outputs in every container,
// checked with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>
#include <string>

#include "OutputProbe.h"
#include "common/TestSupport.h"
#include "decoder/FrameConverter.h"
#include "encoder/VideoEncoder.h"
#include "transcoder/TranscodeJob.h"

using encoder_test::DecodeErrors;
using encoder_test::ProbedPacket;
using encoder_test::ProbeOutput;

namespace {

constexpr int32_t kWidth = 320;
constexpr int32_t kHeight = 240;
constexpr int kPictures = 30;

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// A planar 4:2:0 picture with a pattern that moves with `index`.
FramePtr MakePicture(int index) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = kWidth;
  frame->height = kHeight;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>((x + y + 4 * index) & 0xFF);
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < kHeight / 2; ++y) {
      for (int x = 0; x < kWidth / 2; ++x) {
        frame->data[p][y * frame->linesize[p] + x] = static_cast<uint8_t>(64 * p + (x ^ y) / 4);
      }
    }
  }
  return frame;
}

struct RealCase {
  const char* container;
  const char* extension;
  int32_t bFrames;
  bool globalHeader;
};

class VideoEncoderReal : public ::testing::TestWithParam<RealCase> {
 protected:
  // Runs one output as the job does, with the job's settings order.
  void Encode(CVideoEncoder& encoder, const std::string& path) {
    const auto& c = GetParam();
    ASSERT_TRUE(encoder.OpenOutput(path.c_str(), c.container));
    encoder.SetOutputSize(kWidth, kHeight);
    encoder.SetAspectRatio(4, 3);
    encoder.SetFrameRate(25, 1);
    encoder.SetAvgBitrate(800000);
    encoder.SetPeakBitrate(1600000);
    encoder.SetPInterval(c.bFrames);
    encoder.inputTimeBase = AVRational{1, 25};
    TranscoderParams params{};
    params.profile = 2;  // High
    params.idrPeriod = 12;
    params.deblockMode = 1;
    SetCodingParams(encoder, params, OutputSettings{});
    encoder.SetInputSize(kWidth, kHeight);
    CFrameConverter converter;
    converter.Configure(AV_PIX_FMT_YUV420P, kWidth, kHeight, 0, 0, 0, 0);
    ASSERT_TRUE(encoder.InitEncoder(converter.GetSurfaceFormat()));
    for (int i = 0; i < kPictures; ++i) {
      FramePtr picture = MakePicture(i);
      ASSERT_TRUE(picture);
      converter.Convert(picture.get());
      ASSERT_TRUE(encoder.EncodeFrame(i, converter, i + 1 == kPictures)) << i;
    }
    EXPECT_TRUE(encoder.WriteFrames());
    encoder.CloseOutput();
    EXPECT_EQ(encoder.QueuedFrames(), 0);
  }
  testing_support::ScratchDir dir;
};

TEST_P(VideoEncoderReal, WritesOneCleanH264Stream) {
  const auto& c = GetParam();
  ASSERT_TRUE(DetectHWEncoder()) << "the encoder library is not usable";
  CVideoEncoder encoder;
  // Two outputs in a row on one encoder object, as two jobs would write them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.File("out" + std::to_string(round) + c.extension);
    Encode(encoder, path);
    EXPECT_EQ(DecodeErrors(path), "");
    const auto probe = ProbeOutput(path);
    ASSERT_TRUE(probe.ok) << probe.errors;
    ASSERT_EQ(probe.streams.size(), 1u);
    const auto& stream = probe.streams[0];
    EXPECT_EQ(stream.at("codec_type"), "video");
    EXPECT_EQ(stream.at("codec_name"), "h264");
    EXPECT_EQ(stream.at("width"), std::to_string(kWidth));
    EXPECT_EQ(stream.at("height"), std::to_string(kHeight));
    EXPECT_EQ(stream.at("sample_aspect_ratio"), "4:3");
    EXPECT_EQ(stream.at("r_frame_rate"), "25/1");
    EXPECT_EQ(stream.at("avg_frame_rate"), "25/1");
    if (c.globalHeader) {
      EXPECT_NE(stream.at("extradata_size"), "0");
    }
    ASSERT_EQ(probe.packets.size(), static_cast<size_t>(kPictures));
    // Matroska stores no dts: its reader derives them and cannot for the first packets of
    // a stream with B pictures. That the muxer took every packet is the check there.
    const bool storesDts = std::string(c.container) != "matroska";
    bool reordered = false;
    const ProbedPacket* previous = nullptr;
    for (size_t i = 0; i < probe.packets.size(); ++i) {
      const auto& p = probe.packets[i];
      reordered = reordered || (i > 0 && p.pts < probe.packets[i - 1].pts);
      if (!p.hasDts) {
        EXPECT_FALSE(storesDts) << i;
        continue;
      }
      EXPECT_LE(p.dts, p.pts) << i;
      if (previous) {
        EXPECT_GT(p.dts, previous->dts) << i;
      }
      previous = &p;
    }
    EXPECT_TRUE(probe.packets[0].key);
    if (c.bFrames == 0) {
      // Without B pictures the decode order is the presentation order.
      for (const auto& p : probe.packets) {
        EXPECT_TRUE(p.hasDts);
        EXPECT_EQ(p.dts, p.pts);
      }
    } else {
      // With B pictures the packets come in decode order, not in presentation order.
      EXPECT_TRUE(reordered);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, VideoEncoderReal,
    ::testing::Values(RealCase{"mp4", ".mp4", 0, true}, RealCase{"mp4", ".mp4", 2, true},
                      RealCase{"matroska", ".mkv", 0, true},
                      RealCase{"matroska", ".mkv", 2, true}, RealCase{"flv", ".flv", 0, true},
                      RealCase{"flv", ".flv", 2, true},
                      // A container without global headers: parameter sets stay in band.
                      RealCase{"mpegts", ".ts", 2, false}),
    [](const auto& info) {
      return std::string(info.param.container) + "_B" + std::to_string(info.param.bFrames);
    });

}  // namespace
