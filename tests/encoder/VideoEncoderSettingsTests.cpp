// Construction, availability and the setters of CVideoEncoder against the encoder double.
#include <gtest/gtest.h>

#include "FakeEncoderTest.h"
#include "OutputProbe.h"

using encoder_test::EncoderRecords;
using encoder_test::EncoderTexts;
using encoder_test::FakeEncoderTest;
using testing_support::LogCapture;

namespace {

using VideoEncoderConstruction = FakeEncoderTest;

TEST_F(VideoEncoderConstruction, WorkingLibraryMakesOneH264HandleAndFreesIt) {
  // Declared outside the block so that it outlives the encoder and also catches the destructor's
  // message.
  LogCapture capture;
  {
    CVideoEncoder encoder;
    EXPECT_TRUE(encoder.IsAvailable());
    EXPECT_EQ(FakeNvEnc_OpenHandles(), 1);
    // The capability query has to come first: when it fails, the constructor stops before it
    // creates a handle, as the failure table below expects.
    EXPECT_EQ(FakeNvEnc_CallOrder(),
              (std::vector<std::string>{"NVGetHWEncodeCaps", "NVCreateEncoder", "NVSetCodec"}));
    EXPECT_EQ(FakeNvEnc_CallsTo("NVSetCodec").at(0).id, NV_CODEC_H264);
  }
  EXPECT_EQ(FakeNvEnc_OpenHandles(), 0);
  EXPECT_EQ(EncoderRecords(capture), (std::vector<std::string>{
                                         "7:CVideoEncoder (CUDA) constructed",
                                         "7:~CVideoEncoder (CUDA)"}));
  for (const auto& m : capture.Messages()) EXPECT_EQ(m.file, "VideoEncoder");
}

// One row of the constructor table: the library function that fails, the message it causes and the
// handles still open while the encoder object lives.
struct ConstructionFailure {
  const char* function;
  const char* message;  // level:text, empty when none
  int32_t handlesLeft;
};

class VideoEncoderConstructionFailure
    : public FakeEncoderTest,
      public ::testing::WithParamInterface<ConstructionFailure> {};

TEST_P(VideoEncoderConstructionFailure, LeavesTheEncoderUnavailable) {
  const auto& c = GetParam();
  // Armed before the encoder is built, because the calls under test are made by the constructor
  // itself.
  FakeNvEnc_FailCall(c.function);
  LogCapture capture;
  CVideoEncoder encoder;
  EXPECT_FALSE(encoder.IsAvailable());
  EXPECT_EQ(FakeNvEnc_OpenHandles(), c.handlesLeft);
  std::vector<std::string> expected;
  // An empty message means that the failure is not logged. The closing "constructed" line is
  // expected in every row, so that line does not tell whether the encoder is usable; IsAvailable
  // does.
  if (*c.message) expected.push_back(c.message);
  expected.push_back("7:CVideoEncoder (CUDA) constructed");
  EXPECT_EQ(EncoderRecords(capture), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderConstructionFailure,
    ::testing::Values(
        ConstructionFailure{"NVGetHWEncodeCaps", "7:CUDA powered video adapter not found", 0},
        ConstructionFailure{"NVCreateEncoder", "3:CUDA encoder creation failed!", 0},
        // The handle whose codec could not be chosen stays until the destructor.
        ConstructionFailure{"NVSetCodec", "", 1}));

// Walks through the public calls of an encoder whose construction failed. They must return without
// logging, printing or reaching the library, so a caller can run its usual sequence and look at
// the results.
TEST_F(VideoEncoderConstruction, UnavailableEncoderRefusesEverythingQuietly) {
  FakeNvEnc_FailCall("NVGetHWEncodeCaps");
  CVideoEncoder encoder;
  // Starts after the constructor, whose own messages would otherwise break the check for an empty
  // log.
  LogCapture capture;
  // Standard output is watched as well as the log, because a refused SetPInterval prints there
  // too.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(encoder.SetParam(NVVE_IDR_PERIOD, 15));
  EXPECT_FALSE(encoder.SetInputSize(64, 64));
  EXPECT_FALSE(encoder.SetOutputSize(64, 64));
  EXPECT_FALSE(encoder.SetFrameRate(25, 1));
  EXPECT_FALSE(encoder.SetAspectRatio(1, 1));
  EXPECT_FALSE(encoder.SetAvgBitrate(1000));
  EXPECT_FALSE(encoder.SetPeakBitrate(1000));
  EXPECT_FALSE(encoder.SetPInterval(2));
  EXPECT_FALSE(encoder.OpenOutput(dir.File("x.mp4").c_str(), "mp4"));
  EXPECT_FALSE(encoder.InitEncoder(NV_SURFACE_IYUV));
  CFrameConverter converter;
  EXPECT_FALSE(encoder.EncodeFrame(0, converter, true));
  // The exception among the refusals: with nothing queued there is nothing to fail, so the result
  // is true.
  EXPECT_TRUE(encoder.WriteFrames());
  encoder.CloseOutput();
  // Known values in both output arguments, so that the checks below can tell if a failing
  // GetGPUInfo wrote to either of them.
  char name[256] = "host";
  uint32_t score = 77;
  EXPECT_FALSE(encoder.GetGPUInfo(name, &score));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(name, "host");
  EXPECT_EQ(score, 77u);
  EXPECT_TRUE(EncoderTexts(capture).empty());
  EXPECT_TRUE(FakeNvEnc_CallsTo("NVSetParamValue").empty());
  EXPECT_TRUE(FakeNvEnc_CallsTo("NVEncodeFrame").empty());
}

TEST_F(VideoEncoderConstruction, DetectHWEncoderFollowsTheCapsQuery) {
  EXPECT_TRUE(DetectHWEncoder());
  // The failure covers a single query. The results true, false, true show that DetectHWEncoder
  // asks the library on each call and does not keep an earlier answer.
  FakeNvEnc_FailCall("NVGetHWEncodeCaps", 0, 1, 1);
  EXPECT_FALSE(DetectHWEncoder());
  EXPECT_TRUE(DetectHWEncoder());
}

using VideoEncoderSetters = FakeEncoderTest;

// Calls the setters with ordinary and odd arguments, then compares what reached the library. Each
// inner list is one call, so a value sent twice or in another shape fails the test.
TEST_F(VideoEncoderSetters, SendTheValueShapesOfTheLibrary) {
  CVideoEncoder encoder;
  ASSERT_TRUE(encoder.OpenOutput(dir.File("a.mkv").c_str(), "matroska"));
  EXPECT_TRUE(encoder.SetOutputSize(640, 360));
  EXPECT_TRUE(encoder.SetInputSize(320, 180));
  EXPECT_TRUE(encoder.SetFrameRate(30000, 1001));
  // A zero in either term makes the ratio unusable, so 0:9 and 16:0 both go out as 1:1. The other
  // term is not kept.
  EXPECT_TRUE(encoder.SetAspectRatio(0, 9));
  EXPECT_TRUE(encoder.SetAspectRatio(16, 0));
  EXPECT_TRUE(encoder.SetAspectRatio(4, 3));
  // A negative bitrate is passed on unchanged; the setter does no range check of its own.
  EXPECT_TRUE(encoder.SetAvgBitrate(-5));
  EXPECT_TRUE(encoder.SetPeakBitrate(3000000));
  // The argument is the number of B pictures, while the library takes the distance between P
  // pictures, which is one more: 0 is sent as 1 and 2 as 3.
  EXPECT_TRUE(encoder.SetPInterval(0));
  EXPECT_TRUE(encoder.SetPInterval(2));
  EXPECT_TRUE(encoder.SetParam(NVVE_IDR_PERIOD, 15));
  using Values = std::vector<std::vector<int32_t>>;
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_OUT_SIZE), (Values{{640, 360}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_IN_SIZE), (Values{{320, 180}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_FRAME_RATE), (Values{{30000, 1001}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_ASPECT_RATIO), (Values{{1, 1, 1}, {1, 1, 1}, {4, 3, 1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_AVG_BITRATE), (Values{{-5}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_PEAK_BITRATE), (Values{{3000000}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_P_INTERVAL), (Values{{1}, {3}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_IDR_PERIOD), (Values{{15}}));
}

// One row of the refusal table. The id names the parameter to refuse and also selects the setter
// to call in the switch below.
struct Refusal {
  int32_t id;
  const char* message;
};

class VideoEncoderRefusedSetter : public FakeEncoderTest,
                                  public ::testing::WithParamInterface<Refusal> {};

// Every setter the library refuses logs its own message and returns false.
TEST_P(VideoEncoderRefusedSetter, LogsItsMessage) {
  CVideoEncoder encoder;
  ASSERT_TRUE(encoder.OpenOutput(dir.File("a.mkv").c_str(), "matroska"));
  // Comes after OpenOutput, and the capture after that, so the list compared below holds the
  // setter's message alone.
  FakeNvEnc_RefuseParam(GetParam().id);
  LogCapture capture;
  testing::internal::CaptureStdout();
  bool result = true;
  switch (GetParam().id) {
    case NVVE_IN_SIZE: result = encoder.SetInputSize(320, 180); break;
    case NVVE_OUT_SIZE: result = encoder.SetOutputSize(640, 360); break;
    case NVVE_FRAME_RATE: result = encoder.SetFrameRate(30000, 1001); break;
    // Uses a zero term on purpose: the expected message reads 1 : 1, so the log shows the values
    // that were sent, not the arguments.
    case NVVE_ASPECT_RATIO: result = encoder.SetAspectRatio(0, 9); break;
    case NVVE_AVG_BITRATE: result = encoder.SetAvgBitrate(-5); break;
    case NVVE_PEAK_BITRATE: result = encoder.SetPeakBitrate(3000000); break;
    case NVVE_P_INTERVAL: result = encoder.SetPInterval(2); break;
    // Parameters without a setter of their own go through SetParam, whose message gives just the
    // parameter number.
    default: result = encoder.SetParam(GetParam().id, 1); break;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result);
  EXPECT_EQ(EncoderRecords(capture), (std::vector<std::string>{GetParam().message}));
  // SetPInterval reports a refusal twice, in the log with the value and on standard output without
  // it. The other setters must print nothing.
  EXPECT_EQ(out, GetParam().id == NVVE_P_INTERVAL ? "Set P interval FAIL\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderRefusedSetter,
    ::testing::Values(Refusal{NVVE_IN_SIZE, "3:Error Input Frame size 320 : 180"},
                      Refusal{NVVE_OUT_SIZE, "3:Error Output Frame size 640 : 360"},
                      Refusal{NVVE_FRAME_RATE, "3:Frame rate fail 30000 : 1001"},
                      Refusal{NVVE_ASPECT_RATIO, "3:Aspect ratio fail 1 : 1"},
                      Refusal{NVVE_AVG_BITRATE, "3:SetNVVE_AVG_BITRATE FAIL = -5"},
                      Refusal{NVVE_PEAK_BITRATE, "3:NVVE_PEAK_BITRATE FAIL = 3000000"},
                      Refusal{NVVE_P_INTERVAL, "3:Set P interval FAIL = 3"},
                      Refusal{NVVE_DEBLOCK_MODE, "3:Set Param type = 14"}));

// The mirrors are written whether or not the library took the value: the output written
// afterwards carries them.
TEST_F(VideoEncoderSetters, RefusedSettersStillMirrorIntoTheOutput) {
  // NVVE_IN_SIZE is left out of the list, so SetInputSize below succeeds while the other setters
  // return false.
  for (int32_t id : {NVVE_OUT_SIZE, NVVE_ASPECT_RATIO, NVVE_FRAME_RATE, NVVE_AVG_BITRATE,
                     NVVE_PEAK_BITRATE, NVVE_P_INTERVAL}) {
    FakeNvEnc_RefuseParam(id);
  }
  const std::string path = dir.File("mirror.mkv");
  {
    CVideoEncoder encoder;
    ASSERT_TRUE(encoder.OpenOutput(path.c_str(), "matroska"));
    // Swallows the line that the refused SetPInterval prints; its text is checked in the test
    // above.
    testing::internal::CaptureStdout();
    // The muxer refuses a header without a size: the header below needs this mirror.
    EXPECT_FALSE(encoder.SetOutputSize(64, 64));
    EXPECT_FALSE(encoder.SetAspectRatio(4, 3));
    EXPECT_FALSE(encoder.SetFrameRate(25, 1));
    EXPECT_FALSE(encoder.SetAvgBitrate(500000));
    EXPECT_FALSE(encoder.SetPeakBitrate(900000));
    EXPECT_FALSE(encoder.SetPInterval(0));
    testing::internal::GetCapturedStdout();
    // One tick is one frame at 25 fps, so the inputs 0, 1 and 2 below lie 40 ms apart.
    encoder.inputTimeBase = {1, 25};
    EXPECT_TRUE(encoder.SetInputSize(64, 64));
    EXPECT_TRUE(encoder.InitEncoder(NV_SURFACE_IYUV));
    CFrameConverter converter;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder.EncodeFrame(i, converter, i == 2));
    encoder.CloseOutput();
  }
  const auto probe = encoder_test::ProbeOutput(path);
  // Stops here if the file could not be read, since the lines below index the first stream.
  ASSERT_EQ(probe.streams.size(), 1u) << probe.errors;
  EXPECT_EQ(probe.streams[0].at("width"), "64");
  EXPECT_EQ(probe.streams[0].at("height"), "64");
  // The 4:3 comes back as the shape of a pixel: the mirror stores the ratio as given and does not
  // convert it from a picture shape.
  EXPECT_EQ(probe.streams[0].at("sample_aspect_ratio"), "4:3");
  EXPECT_EQ(probe.streams[0].at("r_frame_rate"), "25/1");
}

TEST_F(VideoEncoderSetters, WithoutAnOutputSendValuesAndKeepInputSize) {
  CVideoEncoder encoder;  // no OpenOutput: there is no stream to mirror into
  // The setters still send their values and return true; just the copy into the stream is left
  // out.
  EXPECT_TRUE(encoder.SetOutputSize(640, 360));
  EXPECT_TRUE(encoder.SetFrameRate(25, 1));
  EXPECT_TRUE(encoder.SetAspectRatio(4, 3));
  EXPECT_TRUE(encoder.SetAvgBitrate(1));
  EXPECT_TRUE(encoder.SetPeakBitrate(1));
  EXPECT_TRUE(encoder.SetPInterval(1));
  // Armed after the other setters, so this refusal concerns the input size alone. It must be
  // logged and returned even though no output is open.
  FakeNvEnc_RefuseParam(NVVE_IN_SIZE);
  LogCapture capture;
  EXPECT_FALSE(encoder.SetInputSize(32, 16));
  EXPECT_EQ(EncoderTexts(capture), (std::vector<std::string>{"Error Input Frame size 32 : 16"}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_OUT_SIZE).size(), 1u);
  EXPECT_FALSE(encoder.InitEncoder(NV_SURFACE_IYUV));  // nothing to open
}

}  // namespace
