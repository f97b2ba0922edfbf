// The transcoding job against the scriptable encoder library double: failure statuses and
// messages, the settings the encoder receives, the stream choice and the loop's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <cstdlib>

#include "fakes/FakeNvEnc.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/TranscodeJob.h"
#include "transcoder/Vandrel.h"

using clip_support::FileExists;
using clip_support::ToUtf16;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

constexpr int kClipFrames = 25;  // 1 s at 25 pictures per second

struct Clips {
  ScratchDir dir;
  std::string plain = dir.File("plain.mp4");            // 320x240, SAR 1:1
  std::string noSar = dir.File("nosar.mkv");            // sample aspect unset (0)
  std::string wideSar = dir.File("widesar.mkv");        // sample aspect 2:1
  std::string multi = dir.File("multi.mkv");            // audio #0, video 320x240 #1, 160x128 #2
  std::string undecodable = dir.File("unknown.mkv");    // a video stream no decoder reads
  std::string rawH264 = dir.File("raw.h264");           // no duration, no start time
};

Clips* clips = nullptr;

class JobFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips = new Clips;
    ASSERT_TRUE(clip_support::MakeClip(clips->plain));
    ASSERT_TRUE(clip_support::MakeClip(clips->noSar, "320x240", "0.4", "ffv1", {"-vf", "setsar=0"}));
    ASSERT_TRUE(clip_support::MakeClip(clips->wideSar, "320x240", "0.4", "ffv1", {"-vf", "setsar=2"}));
    ASSERT_TRUE(testing_support::RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=duration=0.4", "-f", "lavfi", "-i",
         "testsrc2=size=320x240:rate=25:duration=0.4", "-f", "lavfi", "-i",
         "testsrc2=size=160x128:rate=25:duration=0.4", "-map", "0", "-map", "1", "-map", "2",
         "-c:a", "pcm_s16le", "-c:v", "ffv1", clips->multi}));
    ASSERT_TRUE(clip_support::MakeClip(clips->undecodable, "320x240", "0.4", "mpeg4"));
    ASSERT_TRUE(clip_support::PatchFile(clips->undecodable, "V_MPEG4/ISO/ASP", "V_VANDREL/NONE0"));
    ASSERT_TRUE(clip_support::MakeClip(clips->rawH264, "320x240", "1", "libx264", {"-f", "h264"}));
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

  void SetUp() override {
    FakeNvEnc_Reset();
    vandrel = std::make_unique<CVandrel>();
    vandrel->GetDefaultParams(&params);
  }

  // Runs one job on this thread with these files and the fixture's params.
  int32_t Run(const std::string& input, const std::string& output) {
    vandrel->SetInputFile(ToUtf16(input).c_str());
    vandrel->SetOutputFile(ToUtf16(output).c_str());
    vandrel->SetParams(&params);
    return vandrel->Transcode();
  }

  size_t EncodeCalls() { return FakeNvEnc_CallsTo("NVEncodeFrame").size(); }

  ScratchDir out;
  TranscoderParams params{};
  std::unique_ptr<CVandrel> vandrel;
};

TEST(RoundToMultipleOf16, GoesToTheNearestMultipleAndHalfwayDown) {
  const struct { int32_t in, out; } cases[] = {
      {320, 320}, {240, 240}, {248, 240}, {250, 256}, {1080, 1072}, {1920, 1920},
      {720, 720}, {8, 0},     {1, 0},     {9, 16},    {0, 0},       {24, 16}, {25, 32}};
  for (const auto& c : cases) EXPECT_EQ(RoundToMultipleOf16(c.in), c.out) << c.in;
}

TEST(ProfileCode, MapsTheThreeProfilesOnly) {
  int32_t code = 0;
  ASSERT_TRUE(ProfileCode(0, &code));
  EXPECT_EQ(code, 0xFF42);
  ASSERT_TRUE(ProfileCode(1, &code));
  EXPECT_EQ(code, 0xFF4D);
  ASSERT_TRUE(ProfileCode(2, &code));
  EXPECT_EQ(code, 0xFF64);
  EXPECT_FALSE(ProfileCode(3, &code));
  EXPECT_FALSE(ProfileCode(-1, &code));
}

// Failures before anything is encoded: a missing input, an unknown container, or an output
// the encoder cannot be set up for (its library refuses the codec or its defaults). No output
// file, no encoder created, no picture.
TEST_F(JobFakeTest, SetUpFailuresReportStatusAndMessage) {
  const std::string missing = out.File("missing.mp4");
  const struct {
    const char* name;
    bool inputExists;
    int32_t container;
    const char* failing;  // the encoder library call that fails, if any
    int32_t status;
    const char* outputMessage;  // the output's failure message before its path; null: none
  } cases[] = {
      {"missing input", false, 0, nullptr, 2, nullptr},
      {"unknown container", true, 3, nullptr, 3, "Unknown format file "},
      {"negative container", true, -1, nullptr, 3, "Unknown format file "},
      {"both", false, 7, nullptr, 3, "Unknown format file "},
      {"mp4 output", true, 0, "NVSetCodec", 3, "Wrong output format mp4 file "},
      {"matroska output", true, 1, "NVSetDefaultParam", 3, "Wrong output format matroska file "},
      {"flv output", true, 2, "NVSetCodec", 3, "Wrong output format flv file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNvEnc_Reset();
    if (c.failing) FakeNvEnc_FailCall(c.failing);
    params.container = c.container;
    const std::string output = out.File(std::string(c.name) + ".out");
    std::vector<std::string> expected;  // the level-3 messages, in order
    if (!c.inputExists) expected.push_back("Wrong input file " + missing);
    if (c.outputMessage) expected.push_back(c.outputMessage + output);
    LogCapture log;
    EXPECT_EQ(Run(c.inputExists ? clips->plain : missing, output), kJobFailed);
    EXPECT_EQ(vandrel->GetStatus(), c.status);
    EXPECT_TRUE(vandrel->IsFinished());
    EXPECT_FALSE(FileExists(output));
    EXPECT_TRUE(FakeNvEnc_CallsTo("NVCreateHWEncoder").empty());
    EXPECT_EQ(EncodeCalls(), 0u);
    std::vector<std::string> failures;
    for (const auto& m : log.Messages())
      if (m.level == 3 && m.tag == "NVTRN") failures.push_back(m.text);
    EXPECT_EQ(failures, expected);
    EXPECT_FALSE(log.Contains("[+++TET: "));
  }
}

// Failures once the files are set up: the status of the last failure stays.
TEST_F(JobFakeTest, OpenAndEncodeFailuresReportStatusAndMessage) {
  const struct {
    const char* name;
    bool undecodable;
    bool failCreate;
    int32_t failEncodeAfter;  // -1: encoding works
    int32_t status;
    std::vector<std::string> messages;
    size_t encodeCalls;
  } cases[] = {
      {"decoder", true, false, -1, 4, {"Init Decoder fail"}, 0},
      {"encoder", false, true, -1, 5, {"Init Cuda encoder fail"}, 0},
      {"decoder and encoder", true, true, -1, 5, {"Init Decoder fail", "Init Cuda encoder fail"}, 0},
      // The failing pass is not the last: one more pass sees the stop and encodes again,
      // and the failure is told once.
      {"encoding", false, false, 3, 6, {"Cuda encoder fail"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNvEnc_Reset();
    if (c.failCreate) FakeNvEnc_FailCall("NVCreateHWEncoder");
    if (c.failEncodeAfter >= 0) FakeNvEnc_FailCall("NVEncodeFrame", c.failEncodeAfter);
    LogCapture log;
    EXPECT_EQ(Run(c.undecodable ? clips->undecodable : clips->plain, out.File("o.mp4")), kJobFailed);
    EXPECT_EQ(vandrel->GetStatus(), c.status);
    EXPECT_TRUE(vandrel->IsFinished());
    // The encoder is created whatever the decoder did.
    EXPECT_EQ(FakeNvEnc_CallsTo("NVCreateHWEncoder").size(), 1u);
    EXPECT_EQ(EncodeCalls(), c.encodeCalls);
    std::vector<std::string> failures;
    for (const auto& m : log.Messages())
      if (m.level == 3 && m.tag == "NVTRN") failures.push_back(m.text);
    EXPECT_EQ(failures, c.messages);
    EXPECT_EQ(log.Matching("Stop encoding signal received").size(), c.failEncodeAfter >= 0 ? 1u : 0u);
    // No loop ran, or it took no sample: the elapsed time is 0.
    if (c.encodeCalls == 0) {
      ASSERT_EQ(log.Matching("[+++TET: ").size(), 1u);
      EXPECT_EQ(log.Matching("[+++TET: ")[0].text, "[+++TET: 0]");
      EXPECT_EQ(log.Matching("[+++TET: ")[0].level, 6);
    }
  }
}

TEST_F(JobFakeTest, NormalEndHandsTheLastPictureTwice) {
  FakeNvEnc_RecordPictures(true);
  LogCapture log;
  const std::string output = out.File("normal.mp4");
  EXPECT_EQ(Run(clips->plain, output), 0);
  EXPECT_EQ(vandrel->GetStatus(), 0);
  EXPECT_TRUE(vandrel->IsFinished());
  const auto calls = FakeNvEnc_CallsTo("NVEncodeFrame");
  ASSERT_EQ(calls.size(), size_t(kClipFrames + 1));
  for (size_t i = 0; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i].frame.lastFrame, 0) << i;
  EXPECT_EQ(calls.back().frame.lastFrame, 1);
  EXPECT_FALSE(calls.back().picture.empty());
  EXPECT_EQ(calls.back().picture, calls[calls.size() - 2].picture);
  EXPECT_NE(calls[0].picture, calls[calls.size() - 2].picture);
  EXPECT_FALSE(log.Contains("Stop encoding signal received"));
  EXPECT_TRUE(log.Contains("Transcoder Started..."));
  const auto tet = log.Matching("[+++TET: ");
  ASSERT_EQ(tet.size(), 1u);
  // "[+++TET: " + seconds as a plain number + "]"
  const std::string& text = tet[0].text;
  ASSERT_EQ(text.back(), ']');
  const std::string number = text.substr(9, text.size() - 10);
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  EXPECT_TRUE(!number.empty() && *end == '\0') << text;
  EXPECT_GE(seconds, 0.0);
  EXPECT_EQ(tet[0].level, 6);
  EXPECT_TRUE(FileExists(output));
  double progress = -1;
  vandrel->GetProgress(&progress);
  EXPECT_GE(progress, 0.0);
  EXPECT_LE(progress, 1.0);
}

// A range that deinterlaces a stream not said to be progressive (MPEG-4 in AVI) asks the
// encoder library to be led in by the two pictures before its start; a library without
// the lead-in refuses it, and the job then gives it the range's pictures alone, from its
// first, as it did before. A stream said to be progressive is not led in.
TEST_F(JobFakeTest, LeadInRefusedByTheLibraryLeavesTheRangeAsItIs) {
  FakeNvEnc_RecordPictures(true);
  constexpr int kFirst = 13;  // the range's first picture: 0.52 s
  const std::string unsaid = out.File("unsaid.avi");
  ASSERT_TRUE(clip_support::MakeClip(unsaid, "320x240", "1", "mpeg4", {"-q:v", "2"}));
  params.deinterlace = 1;
  const std::string whole = out.File("whole.mp4");
  ASSERT_EQ(Run(unsaid, whole), 0);
  const auto wholeCalls = FakeNvEnc_CallsTo("NVEncodeFrame");
  ASSERT_EQ(wholeCalls.size(), size_t(kClipFrames + 1));
  EXPECT_TRUE(FakeNvEnc_SetValues(NVVE_LEAD_IN).empty());  // the whole source has none

  FakeNvEnc_Reset();
  FakeNvEnc_RecordPictures(true);
  const LogCapture log(6);
  ASSERT_EQ(vandrel->Extension().SetOptionInt("range.start", kFirst * 40000), VANDREL_EXT_OK);
  ASSERT_EQ(Run(unsaid, out.File("range.mp4")), 0);
  EXPECT_EQ(vandrel->GetStatus(), 0);
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_LEAD_IN), (std::vector<std::vector<int32_t>>{{2}}));
  EXPECT_TRUE(log.Contains("The encoder library takes no lead-in: the stream starts afresh"));
  const auto calls = FakeNvEnc_CallsTo("NVEncodeFrame");
  ASSERT_EQ(calls.size(), size_t(kClipFrames - kFirst));
  EXPECT_EQ(calls.front().picture, wholeCalls[kFirst].picture);

  FakeNvEnc_Reset();
  ASSERT_EQ(Run(clips->plain, out.File("progressive.mp4")), 0);
  EXPECT_TRUE(FakeNvEnc_SetValues(NVVE_LEAD_IN).empty());
  EXPECT_EQ(EncodeCalls(), size_t(kClipFrames - kFirst));
}

// Every setting reaches the encoder library as the job's table says, from the params
// copied by SetParams (the host's later changes to its own record do not count).
TEST_F(JobFakeTest, ParamsReachTheEncoder) {
  params.width = 1920;
  params.height = 1080;
  params.profile = 2;
  params.dynamicGop = 1;
  params.idrPeriod = 30;
  params.deblockMode = 0;
  params.deinterlace = 5;
  params.avgBitrate = 1000000;
  params.padLeft = 16;
  params.padTop = 8;
  vandrel->SetParams(&params);
  TranscoderParams later = params;
  later.width = 640;
  later.profile = 0;
  vandrel->SetInputFile(ToUtf16(clips->plain).c_str());
  vandrel->SetOutputFile(ToUtf16(out.File("p.mkv")).c_str());
  params = later;  // the fixture's record changes; the object's copy must not
  ASSERT_EQ(vandrel->Transcode(), 0);
  using V = std::vector<std::vector<int32_t>>;
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_OUT_SIZE), (V{{1920, 1072}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_PROFILE_LEVEL), (V{{0xFF64}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_RC_TYPE), (V{{3}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_QP_LEVEL_INTRA), (V{{21}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_QP_LEVEL_INTER_P), (V{{24}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_QP_LEVEL_INTER_B), (V{{28}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_DYNAMIC_GOP), (V{{1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_IDR_PERIOD), (V{{30}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_DEBLOCK_MODE), (V{{0}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_SET_DEINTERLACE), (V{{1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_AVG_BITRATE), (V{{1000000}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_PEAK_BITRATE), (V{{6000000}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_FRAME_RATE), (V{{25, 1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_IN_SIZE), (V{{320 + 16, 240 + 8}}));
}

TEST_F(JobFakeTest, RefusedRateControlFallsBackAndOtherProfilesSendNothing) {
  FakeNvEnc_RefuseParamValue(NVVE_RC_TYPE, 3);
  params.profile = 3;
  params.deinterlace = 0;
  ASSERT_EQ(Run(clips->plain, out.File("r.mp4")), 0);
  using V = std::vector<std::vector<int32_t>>;
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_RC_TYPE), (V{{3}, {1}}));
  EXPECT_TRUE(FakeNvEnc_SetValues(NVVE_QP_LEVEL_INTRA).empty());
  EXPECT_TRUE(FakeNvEnc_SetValues(NVVE_PROFILE_LEVEL).empty());
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_SET_DEINTERLACE), (V{{0}}));
}

TEST_F(JobFakeTest, AspectMultipliesTheSourceSampleAspect) {
  const struct { const char* name; const std::string* clip; std::vector<int32_t> sent; } cases[] = {
      {"unset source aspect counts as 1:1", &clips->noSar, {4, 3, 1}},
      {"2:1 source aspect", &clips->wideSar, {8, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNvEnc_Reset();
    params.aspectX = 4;
    params.aspectY = 3;
    ASSERT_EQ(Run(*c.clip, out.File("a.mkv")), 0);
    const auto sent = FakeNvEnc_SetValues(NVVE_ASPECT_RATIO);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.sent);
  }
}

TEST_F(JobFakeTest, StreamIndexChoosesAVideoStreamOrTheLastOne) {
  const struct { int32_t index; std::vector<int32_t> inputSize; } cases[] = {
      {0, {160, 128}},   // names the audio stream
      {99, {160, 128}},  // names nothing
      {-1, {160, 128}},
      {1, {320, 240}},
      {2, {160, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    FakeNvEnc_Reset();
    params.streamIndex = c.index;
    ASSERT_EQ(Run(clips->multi, out.File("s.mkv")), 0);
    const auto sent = FakeNvEnc_SetValues(NVVE_IN_SIZE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.inputSize);
    EXPECT_EQ(EncodeCalls(), 11u);  // 0.4 s at 25 pictures per second, plus the repeat
  }
}

// A frame the muxer refuses (its timestamp goes back) makes writing fail, and the frames
// behind it stay queued; they are gone at the job's end, so the finished poll turns true.
TEST_F(JobFakeTest, FramesLeftByAFailedWriteAreDiscarded) {
  FakeNvEnc_ScriptEncode(3, {FakeNvEnc_DefaultFrame(0)});
  params.container = 1;
  LogCapture log;
  EXPECT_EQ(Run(clips->plain, out.File("refused.mkv")), kJobFailed);
  EXPECT_EQ(vandrel->GetStatus(), 6);
  EXPECT_TRUE(log.Contains("Writing the output failed"));  // the muxer refused the frame
  EXPECT_TRUE(vandrel->IsFinished());
}

// A raw stream has no duration: the progress comes from the bytes read and stays a fraction.
// The double delivers slowly, so the final pass takes a sample.
TEST_F(JobFakeTest, UnknownDurationGivesAFiniteFraction) {
  FakeNvEnc_DeliverOnThread(true, std::chrono::milliseconds(12));
  ASSERT_EQ(Run(clips->rawH264, out.File("u.mkv")), 0);
  double progress = -1;
  vandrel->GetProgress(&progress);
  EXPECT_TRUE(std::isfinite(progress));
  EXPECT_GT(progress, 0.0);
  EXPECT_LE(progress, 1.0);
  FakeNvEnc_DeliverOnThread(false);
}

}  // namespace
