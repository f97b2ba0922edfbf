// The encoder library failing midway, with the scriptable double in its place: the job
// ends with status 6 and its message, the output is closed with its trailer, and every
// picture encoded before the failure stays readable, in every container. Also
// FreeVandrel while a failed job is still ending (the stopping state), with frames still
// arriving from the library's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/TestSupport.h"
#include "fakes/FakeNvEnc.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

struct FailCase {
  const char* name;
  int32_t container;
  const char* file;
  int32_t encodedBeforeFailure;
};

const FailCase kCases[] = {
    {"Mp4AfterTen", 0, "out.mp4", 10},
    {"MatroskaAfterTen", 1, "out.mkv", 10},
    {"FlvAfterTen", 2, "out.flv", 10},
    {"Mp4AfterOne", 0, "one.mp4", 1},
    // No picture at all: FLV, since FFmpeg reads no stream from an MP4 whose only track is
    // empty and writes a Matroska file without clusters that it cannot read back.
    {"FlvAtTheFirst", 2, "first.flv", 0},
};

class EncoderFaultTest : public ::testing::TestWithParam<FailCase> {
 protected:
  void SetUp() override {
    FakeNvEnc_Reset();
    ASSERT_TRUE(MakeClip(source, "320x240", 2, "mpeg4"));
  }
  void TearDown() override { FakeNvEnc_Reset(); }

  TranscoderParams Params(Transcoder& t) {
    TranscoderParams p = t.Defaults();
    p.container = GetParam().container;
    return p;
  }

  ScratchDir dir;
  std::string source = dir.File("source.mkv");  // 50 pictures
};

TEST_P(EncoderFaultTest, FailureMidwayKeepsWhatWasEncoded) {
  const FailCase& c = GetParam();
  const std::string output = dir.File(c.file);
  FakeNvEnc_FailCall("NVEncodeFrame", c.encodedBeforeFailure);
  Transcoder t;
  t.Prepare(source, output, Params(t));
  LogCapture log(3);
  const JobEnd end = RunToEnd(t);
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.status, 6);
  EXPECT_TRUE(log.Contains("Cuda encoder fail"));
  EXPECT_TRUE(log.Contains("EncodeFrame() error when encoding frame"));
  // The job tried once more after the failure (the pass that sees the stop), then ended.
  EXPECT_EQ(FakeNvEnc_CallsTo("NVEncodeFrame").size(), size_t(c.encodedBeforeFailure) + 2);
  t.Release();
  // Closed with its trailer: every delivered picture decodes, and nothing else.
  EXPECT_EQ(FakeNvEnc_OpenHandles(), 0);
  EXPECT_EQ(CountFrames(output), c.encodedBeforeFailure);  // -1 when it cannot be read
  if (c.encodedBeforeFailure > 0) {
    EXPECT_TRUE(ReadsToTheEnd(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, EncoderFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed job is stopping (its status is set, its loop about to end) while the library
// still delivers frames from its own thread; FreeVandrel then must wait for the end and
// leave a complete file, no encoder handle and no thread behind.
TEST(EncoderFaultStopping, FreeVandrelWhileAFailedJobEnds) {
  ScratchDir dir;
  const std::string source = dir.File("source.mkv");
  ASSERT_TRUE(MakeClip(source, "320x240", 2, "mpeg4"));
  const int rounds = Scaled(10, 3);
  ASSERT_GE(rounds, 2);
  int threadsBefore = 0, fdsBefore = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round == 1) {  // the double's delivery thread now exists, for good
      threadsBefore = CountThreads();
      fdsBefore = CountOpenFds();
    }
    FakeNvEnc_Reset();
    FakeNvEnc_DeliverOnThread(true, std::chrono::milliseconds(5));
    FakeNvEnc_FailCall("NVEncodeFrame", 8 + round);
    const std::string output = dir.File("stopping" + std::to_string(round) + ".mkv");
    auto t = std::make_unique<Transcoder>();
    TranscoderParams p = t->Defaults();
    p.container = 1;
    t->Prepare(source, output, p);
    (*t)->Start();
    const auto deadline = std::chrono::steady_clock::now() + kJobPatience;
    while ((*t)->GetStatus() != 6 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ((*t)->GetStatus(), 6);
    t.reset();  // FreeVandrel
    EXPECT_EQ(FakeNvEnc_OpenHandles(), 0);
    EXPECT_EQ(CountFrames(output), 8 + round);
    EXPECT_TRUE(ReadsToTheEnd(output));
  }
  FakeNvEnc_Reset();  // ends the double's delivery thread
  EXPECT_LE(SettledThreads(threadsBefore), threadsBefore);
  EXPECT_LE(CountOpenFds(), fdsBefore);
}

}  // namespace
