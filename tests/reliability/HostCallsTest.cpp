// Host calls in odd orders and with null pointers, through the exports: none may crash,
// block for good or change the object's state behind the host's back.
#include <gtest/gtest.h>

#include <cstring>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

TEST(HostCalls, NullPointersAreIgnored) {
  Transcoder t;
  ASSERT_NE(t.get(), nullptr);
  TranscoderParams before = t.Defaults();
  before.width = 640;
  t->SetParams(&before);
  EXPECT_EQ(t->SetParams(nullptr), 0);         // the params stay as they were
  EXPECT_EQ(t->GetDefaultParams(nullptr), 0);
  EXPECT_EQ(t->GetProgress(nullptr), 0);
  EXPECT_EQ(t->SetInputFile(nullptr), 0);      // an empty path
  EXPECT_EQ(t->SetOutputFile(nullptr), 0);
  EXPECT_FALSE(GetCUDAInfo(t.get(), nullptr));
  EXPECT_FALSE(GetCUDAInfo(nullptr, nullptr));
  FreeVandrel(nullptr);
  EXPECT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 0);
  // A job with the empty paths fails as a missing input does.
  LogCapture log(3);
  const JobEnd end = RunToEnd(t);
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.status, 2);
  EXPECT_TRUE(log.Contains("Wrong input file "));
}

// Without a place to store the object, nothing is made (and nothing leaks).
TEST(HostCalls, CreateWithoutAPlaceMakesNothing) {
  EXPECT_FALSE(CreateVandrel(nullptr));
  EXPECT_FALSE(CreateVandrel(nullptr));
}

TEST(HostCalls, SetParamsNullKeepsTheParams) {
  ScratchDir dir;
  const std::string input = dir.File("in.mkv");
  const std::string output = dir.File("out.mkv");
  ASSERT_TRUE(MakeClip(input, "160x120", 0.2, "mpeg4"));
  Transcoder t;
  TranscoderParams p = t.Defaults();
  p.container = 1;
  p.width = 96;
  p.height = 64;
  t.Prepare(input, output, p);
  t->SetParams(nullptr);
  ASSERT_EQ(RunToEnd(t).status, 0);
  const testing_support::ProgramResult probe = testing_support::RunProgram(
      {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
       output});
  EXPECT_EQ(probe.output, "96,64\n");
}

// Stops without a job, repeated Stops, Starts queued behind a running job, status and
// progress polled in between: every answer stays within its range and the object ends idle.
TEST(HostCalls, OddOrders) {
  ScratchDir dir;
  const std::string input = dir.File("in.mkv");
  ASSERT_TRUE(MakeClip(input, "160x120", 0.4, "mpeg4"));
  Transcoder t;
  TranscoderParams p = t.Defaults();
  p.container = 2;
  t.Prepare(input, dir.File("out.flv"), p);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t->Stop(), 0);
  for (int i = 0; i < 3; ++i) t->Start();
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 0);
  // Three queued jobs run one after the other when nobody stops them.
  for (int i = 0; i < 3; ++i) t->Start();
  const JobEnd end = RunToEnd(t);  // a fourth Start, then polling until all have ended
  ASSERT_TRUE(end.finished);
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(CountFrames(dir.File("out.flv")), 11);
}

}  // namespace
