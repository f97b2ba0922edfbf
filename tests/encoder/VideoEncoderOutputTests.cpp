// OpenOutput and InitEncoder against the encoder double: the failure tables, the
// parameter sets as extradata, and what is left on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "FakeEncoderTest.h"
#include "OutputProbe.h"

using encoder_test::EncoderRecords;
using encoder_test::FakeEncoderTest;
using encoder_test::StartOutput;
using testing_support::LogCapture;

namespace {

// Returns the whole file as raw bytes; binary mode keeps platforms that translate line ends from
// changing them. A file that cannot be opened gives an empty string and no error, so a check that
// some text is absent also passes when there is no file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row of the OpenOutput table. The script arms the double before the call; it is a plain
// function pointer, so the lambdas in the table cannot capture. The messages are compared as a
// complete list, so a new log line in OpenOutput has to be added to the rows that reach it.
struct OpenFailure {
  const char* name;
  void (*script)();
  bool result;
  std::vector<std::string> messages;  // level:text
};

class VideoEncoderOpenOutput : public FakeEncoderTest,
                               public ::testing::WithParamInterface<OpenFailure> {};

// Each case runs three times on one encoder object: a failure must leave nothing behind
// that spoils the next attempt (or leaks; the sanitizer build checks that).
TEST_P(VideoEncoderOpenOutput, FailureTable) {
  const auto& c = GetParam();
  // Built before the script is armed: the constructor calls NVSetCodec too, and a failure there
  // would make the encoder unavailable before OpenOutput is tested.
  CVideoEncoder encoder;
  for (int round = 0; round < 3; ++round) {
    // Clears the failure and the recorded calls of the round before; otherwise the second
    // successful round would count two NVRegisterCB calls instead of one.
    FakeNvEnc_Reset();
    c.script();
    LogCapture capture;
    EXPECT_EQ(encoder.OpenOutput(dir.File("out.mp4").c_str(), "mp4"), c.result);
    EXPECT_EQ(EncoderRecords(capture), c.messages);
    // The callbacks are registered after the steps that this table makes fail, so a failing row
    // must show no registration at all.
    EXPECT_EQ(FakeNvEnc_CallsTo("NVRegisterCB").size(), c.result ? 1u : 0u);
    if (!c.result) {
      // Nothing of the failed output is left to configure or write.
      EXPECT_FALSE(encoder.InitEncoder(NV_SURFACE_IYUV));
    } else {
      EXPECT_EQ(FakeNvEnc_CallsTo("NVRegisterCB").at(0).callbacks.OnBeginFrame, &OnBeginFrame);
    }
    encoder.CloseOutput();
  }
  // OpenOutput creates no file, even in the rows that succeed: the file is opened later, in
  // InitEncoder, which a successful round does not call.
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.mp4")));
}

// When offload level 16 is refused, OpenOutput logs at level 6 and tries once more with another
// level, so that row still succeeds. Refusing the parameter for every value makes the second try
// fail as well, which adds the level 3 message and the false result.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderOpenOutput,
    ::testing::Values(
        OpenFailure{"Works", [] {}, true, {}},
        OpenFailure{"SetCodec", [] { FakeNvEnc_FailCall("NVSetCodec"); }, false,
                    {"3:SetCodecType to H264 FAIL"}},
        OpenFailure{"SetDefaultParam", [] { FakeNvEnc_FailCall("NVSetDefaultParam"); }, false,
                    {"3:SetDefaultParam FAIL"}},
        OpenFailure{"FullOffloadRefused",
                    [] { FakeNvEnc_RefuseParamValue(NVVE_GPU_OFFLOAD_LEVEL, 16); }, true,
                    {"6:Set partial GPU offload level"}},
        OpenFailure{"EveryOffloadRefused",
                    [] { FakeNvEnc_RefuseParam(NVVE_GPU_OFFLOAD_LEVEL); }, false,
                    {"6:Set partial GPU offload level", "3:Set offload level FAIL"}},
        OpenFailure{"FieldModeRefused", [] { FakeNvEnc_RefuseParam(NVVE_FIELD_ENC_MODE); },
                    false, {"3:Set field enc mode FAIL"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeEncoderTest, OffloadLevelIsTriedAt16ThenMinusOne) {
  FakeNvEnc_RefuseParamValue(NVVE_GPU_OFFLOAD_LEVEL, 16);
  CVideoEncoder encoder;
  ASSERT_TRUE(encoder.OpenOutput(dir.File("out.mkv").c_str(), "matroska"));
  // Each inner list holds the values of one call, so this pins the order and the count together:
  // 16 is refused, -1 is taken, and there is no third try.
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_GPU_OFFLOAD_LEVEL),
            (std::vector<std::vector<int32_t>>{{16}, {-1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_FIELD_ENC_MODE), (std::vector<std::vector<int32_t>>{{0}}));
}

TEST_F(FakeEncoderTest, UnknownContainerIsReported) {
  CVideoEncoder encoder;
  LogCapture capture;
  EXPECT_FALSE(encoder.OpenOutput(dir.File("out.xyz").c_str(), "no-such-format"));
  EXPECT_EQ(EncoderRecords(capture),
            (std::vector<std::string>{"3:Cant create output format no-such-format",
                                      "3:Invalid argument"}));
  // The container is looked up before the encoder gets its default parameters, so an unknown name
  // ends the call ahead of that step.
  EXPECT_TRUE(FakeNvEnc_CallsTo("NVSetDefaultParam").empty());
}

// Parameter 36 asks for the parameter sets out of band exactly where the container takes
// global headers, and those containers get them as extradata.
struct HeaderCase {
  const char* container;
  const char* file;
  int32_t spsPpsOption;
};

class VideoEncoderGlobalHeader : public FakeEncoderTest,
                                 public ::testing::WithParamInterface<HeaderCase> {};

// Writes three pictures to each container and searches the raw bytes for the parameter sets, so
// the main check does not depend on how a reader interprets the file.
TEST_P(VideoEncoderGlobalHeader, ParameterSetsFollowTheContainer) {
  const auto& c = GetParam();
  const std::string path = dir.File(c.file);
  {
    CVideoEncoder encoder;
    LogCapture capture;
    ASSERT_TRUE(StartOutput(encoder, path, c.container));
    EXPECT_EQ(FakeNvEnc_SetValues(NVVE_SPS_PPS_OPTION),
              (std::vector<std::vector<int32_t>>{{c.spsPpsOption}}));
    // Stays 0 in all four cases: of the two settings checked here, parameter 36 alone follows the
    // container.
    EXPECT_EQ(FakeNvEnc_SetValues(NVVE_DISABLE_SPS_PPS), (std::vector<std::vector<int32_t>>{{0}}));
    const auto records = EncoderRecords(capture);
    EXPECT_NE(std::find(records.begin(), records.end(), "6:NVIDIA HW Video Encoder OK"),
              records.end());
    EXPECT_NE(std::find(records.begin(), records.end(),
                        "6:SPSPPS buffer size " +
                            std::to_string(FakeNvEnc_DefaultSpsPps().size())),
              records.end());
    CFrameConverter converter;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder.EncodeFrame(i * 3003, converter, i == 2));
    encoder.CloseOutput();
  }
  const std::string bytes = ReadFile(path);
  // The SPS of the double, as the container keeps it: avcC for mp4, mkv and flv.
  const auto sets = FakeNvEnc_DefaultSpsPps();
  // The double's buffer starts with a two-byte big-endian length, followed by the SPS. If those
  // bytes were 0 and 10, the SPS would be the ten bytes at offsets 2 to 11.
  const std::string sps(sets.begin() + 2, sets.begin() + 2 + ((sets[0] << 8) | sets[1]));
  // An avcC record starts with version 1 and then repeats the profile, compatibility and level
  // bytes. In the SPS these follow the one-byte NAL header, hence substr(1, 3). The byte ff
  // announces NAL lengths of four bytes, and e1 announces one SPS.
  const std::string avcc = std::string("\x01", 1) + sps.substr(1, 3) + "\xff\xe1";
  EXPECT_EQ(bytes.find(avcc) != std::string::npos, c.spsPpsOption == 1)
      << "avcC record in " << c.file;
  if (c.spsPpsOption == 1) {  // the double's slices carry no parameter sets in band
    const auto probe = encoder_test::ProbeOutput(path);
    ASSERT_EQ(probe.streams.size(), 1u) << probe.errors;
    EXPECT_EQ(probe.packets.size(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, VideoEncoderGlobalHeader,
    ::testing::Values(HeaderCase{"mp4", "g.mp4", 1}, HeaderCase{"matroska", "g.mkv", 1},
                      HeaderCase{"flv", "g.flv", 1}, HeaderCase{"mpegts", "g.ts", 0}),
    [](const auto& info) { return std::string(info.param.container); });

// Missing parameter sets make the start return false, yet the file is still opened and its header
// written. The caller therefore still has an output to close.
TEST_F(FakeEncoderTest, FailingSpsPpsStillOpensTheFileWithItsHeader) {
  FakeNvEnc_FailCall("NVGetSPSPPS");
  FakeNvEnc_SetSpsPps({});
  const std::string path = dir.File("nosps.mp4");
  CVideoEncoder encoder;
  LogCapture capture;
  EXPECT_FALSE(StartOutput(encoder, path, "mp4"));
  const auto records = EncoderRecords(capture);
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "3:NVGetSPSPPS() error getting SPSPPS buffer"),
            records.end());
  EXPECT_NE(std::find(records.begin(), records.end(), "6:SPSPPS buffer size 0"), records.end());
  // No picture was encoded, and writing an empty queue counts as success.
  EXPECT_TRUE(encoder.WriteFrames());
  encoder.CloseOutput();  // header written: the trailer goes too
  const std::string bytes = ReadFile(path);
  EXPECT_NE(bytes.find("ftyp"), std::string::npos);
  // The mp4 muxer writes ftyp with the header and moov with the trailer, so the two together show
  // that both steps ran.
  EXPECT_NE(bytes.find("moov"), std::string::npos);
}

TEST_F(FakeEncoderTest, FailedHeaderGetsNoTrailer) {
  const std::string path = dir.File("noheader.mp4");
  CVideoEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(encoder.OpenOutput(path.c_str(), "mp4"));
    encoder.SetInputSize(64, 64);  // no output size: the muxer refuses the header
    LogCapture capture;
    EXPECT_FALSE(encoder.InitEncoder(NV_SURFACE_IYUV));
    const auto records = EncoderRecords(capture);
    ASSERT_GE(records.size(), 2u);
    // Compares just the last two records, because InitEncoder logs other messages before it
    // reaches the header. The path follows the closing bracket of the message without a space.
    EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
              (std::vector<std::string>{
                  "3:Could not write header for output file (incorrect codec parameters)" + path,
                  "3:Invalid argument"}));
    CFrameConverter converter;
    EXPECT_FALSE(encoder.EncodeFrame(0, converter, true));
    encoder.CloseOutput();
    // The moov box would come with the trailer, so its absence shows that CloseOutput did not
    // write one after the refused header.
    EXPECT_EQ(ReadFile(path).find("moov"), std::string::npos);
  }
}

TEST_F(FakeEncoderTest, UnopenableFileIsReportedAndClosedWithoutTrailer) {
  const std::string path = dir.File("missing/folder/out.mkv");
  CVideoEncoder encoder;
  LogCapture capture;
  EXPECT_FALSE(StartOutput(encoder, path, "matroska"));
  const auto records = EncoderRecords(capture);
  ASSERT_GE(records.size(), 2u);
  // The message, then the cause in FFmpeg's words.
  EXPECT_EQ(std::vector<std::string>(records.end() - 2, records.end()),
            (std::vector<std::string>{"3:Error create output file " + path,
                                      "3:No such file or directory"}));
  encoder.CloseOutput();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// One row of the InitEncoder table. Unlike OpenFailure it lists just the end of the log, so
// messages from the steps before the failure do not matter.
struct InitFailure {
  const char* name;
  void (*script)();
  std::vector<std::string> lastMessages;
};

class VideoEncoderInitFailure : public FakeEncoderTest,
                                public ::testing::WithParamInterface<InitFailure> {};

TEST_P(VideoEncoderInitFailure, ReturnsFalseWithoutAFile) {
  const std::string path = dir.File("init.mkv");
  CVideoEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    FakeNvEnc_Reset();
    GetParam().script();
    LogCapture capture;
    EXPECT_FALSE(StartOutput(encoder, path, "matroska"));
    auto records = EncoderRecords(capture);
    // Guards the erase below: with fewer records than expected, the end iterator minus that count
    // would point before the beginning.
    ASSERT_GE(records.size(), GetParam().lastMessages.size());
    // Keeps the tail of the log: with five records and two expected messages, the first three are
    // dropped.
    records.erase(records.begin(), records.end() - GetParam().lastMessages.size());
    EXPECT_EQ(records, GetParam().lastMessages);
    encoder.CloseOutput();
    // The three failing steps come before the file is opened, so not even an empty file may be
    // left.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// The first two rows expect two lines: the general message with the parameter number, then the one
// that names the purpose. A failing NVCreateHWEncoder gives a single line, at level 7 instead of
// 3.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoEncoderInitFailure,
    ::testing::Values(
        InitFailure{"SpsPpsOption", [] { FakeNvEnc_RefuseParam(NVVE_SPS_PPS_OPTION); },
                    {"3:Set Param type = 36", "3:Error setting SPS/PPS header options"}},
        InitFailure{"Framing", [] { FakeNvEnc_RefuseParam(NVVE_DISABLE_SPS_PPS); },
                    {"3:Set Param type = 35", "3:Error setting NALU framing type"}},
        InitFailure{"CreateHWEncoder", [] { FakeNvEnc_FailCall("NVCreateHWEncoder"); },
                    {"7:Unable to create NVIDIA HW Video Encoder"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
