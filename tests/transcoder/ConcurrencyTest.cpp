// The transcoder's threads with the real encoder library: Stop during a job, Stop right
// after Start, destruction during a job, queued Starts and several objects at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "binding/NvEncApi.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using clip_support::CountFrames;
using clip_support::DecodesCleanly;
using clip_support::FileExists;
using clip_support::ToUtf16;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

constexpr auto kPatience = std::chrono::seconds(120);

// The real encoder library is linked, so it is loaded at start and the library's lazy
// binding finds it by its soname: the sanitizer runtimes' dlopen does not search the
// caller's run path. This reference keeps the link.
[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

struct Clips {
  ScratchDir dir;
  std::string shortClip = dir.File("short.mkv");  // 1 s, 25 pictures
  std::string longClip = dir.File("long.mkv");    // 12 s: long enough to be stopped midway
};

Clips* clips = nullptr;

class ConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips = new Clips;
    ASSERT_TRUE(clip_support::MakeClip(clips->shortClip, "320x240", "1", "mpeg4"));
    ASSERT_TRUE(clip_support::MakeClip(clips->longClip, "320x240", "12", "mpeg4", {"-q:v", "8"}));
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }

  static void Prepare(CVandrel& vandrel, const std::string& input, const std::string& output) {
    vandrel.SetInputFile(ToUtf16(input).c_str());
    vandrel.SetOutputFile(ToUtf16(output).c_str());
  }

  // Polls like a host until the job is finished; checks the progress on the way (it falls
  // back to 0 only when a queued job begins).
  static bool WaitFinished(CVandrel& vandrel, bool oneJob = true) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    double previous = 0.0;
    while (!vandrel.IsFinished()) {
      double progress = -1;
      vandrel.GetProgress(&progress);
      if (oneJob) {
        EXPECT_GE(progress, previous);
      }
      EXPECT_GE(progress, 0.0);
      EXPECT_LE(progress, 1.0);
      previous = progress;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until the job has written its header, so that it is inside its loop.
  static bool WaitForOutput(const std::string& output) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!FileExists(output)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  ScratchDir out;
};

TEST_F(ConcurrencyTest, StopDuringAJobReturnsAfterTheTrailer) {
  CVandrel vandrel;
  const std::string output = out.File("stopped.mp4");
  Prepare(vandrel, clips->longClip, output);
  LogCapture log;
  vandrel.Start();
  ASSERT_TRUE(WaitForOutput(output));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(vandrel.Stop(), 0);
  // Stop has returned: the file is complete and playable right now.
  EXPECT_TRUE(vandrel.IsFinished());
  EXPECT_EQ(vandrel.GetStatus(), 0);
  EXPECT_EQ(log.Matching("Stop encoding signal received").size(), 1u);
  EXPECT_TRUE(DecodesCleanly(output));
  const int frames = CountFrames(output);
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 12 * 25);
  double progress = -1;
  vandrel.GetProgress(&progress);
  EXPECT_GE(progress, 0.0);
  EXPECT_LT(progress, 1.0);
}

// Start returns before its job begins: the job counts as unfinished from the start, and a
// Stop at once either cancels it (nothing is ever written) or stops it with a complete file.
TEST_F(ConcurrencyTest, StopRightAfterStartStopsThatJob) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string output = out.File("early" + std::to_string(round) + ".mp4");
    bool existedAtStop = false;
    {
      CVandrel vandrel;
      Prepare(vandrel, clips->longClip, output);
      vandrel.Start();
      EXPECT_FALSE(vandrel.IsFinished());
      if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(500 * round));
      vandrel.Stop();
      EXPECT_TRUE(vandrel.IsFinished());
      EXPECT_EQ(vandrel.GetStatus(), 0);
      existedAtStop = FileExists(output);
      if (existedAtStop) {
        EXPECT_TRUE(DecodesCleanly(output));
      }
    }  // the destructor joins the worker
    EXPECT_EQ(FileExists(output), existedAtStop);
  }
}

TEST_F(ConcurrencyTest, IsFinishedStaysFalseUntilTheStartedJobEnds) {
  CVandrel vandrel;
  const std::string output = out.File("polled.mkv");
  Prepare(vandrel, clips->shortClip, output);
  vandrel.Start();
  EXPECT_FALSE(vandrel.IsFinished());
  ASSERT_TRUE(WaitFinished(vandrel));
  EXPECT_EQ(vandrel.GetStatus(), 0);
  EXPECT_EQ(CountFrames(output), 26);
}

// A host that acts the moment IsFinished turns true finds a complete file: the job counts
// as finished only after its trailer is written, not when it sets its stop flag.
TEST_F(ConcurrencyTest, FinishedJobHasItsTrailerWritten) {
  CVandrel vandrel;
  const std::string output = out.File("finished.mp4");
  const std::string snapshot = out.File("snapshot.mp4");
  Prepare(vandrel, clips->shortClip, output);
  for (int round = 0; round < 12; ++round) {
    vandrel.Start();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!vandrel.IsFinished()) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // Copy at once, before anything else could complete the file.
    std::filesystem::copy_file(output, snapshot, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(CountFrames(snapshot), 26) << "round " << round;
  }
}

TEST_F(ConcurrencyTest, FreeVandrelDuringAJobStopsItSafely) {
  const std::string output = out.File("freed.mkv");
  IVideoTranscoder* transcoder = nullptr;
  ASSERT_TRUE(CreateVandrel(&transcoder));
  ASSERT_NE(transcoder, nullptr);
  auto* vandrel = static_cast<CVandrel*>(transcoder);
  Prepare(*vandrel, clips->longClip, output);
  transcoder->Start();
  ASSERT_TRUE(WaitForOutput(output));
  FreeVandrel(transcoder);
  EXPECT_TRUE(DecodesCleanly(output));
  EXPECT_LT(CountFrames(output), 12 * 25);
}

TEST_F(ConcurrencyTest, TwoStartsRunOneAfterTheOther) {
  CVandrel vandrel;
  const std::string output = out.File("twice.mkv");
  Prepare(vandrel, clips->shortClip, output);
  LogCapture log;
  vandrel.Start();
  vandrel.Start();
  ASSERT_TRUE(WaitFinished(vandrel, false));
  // Both jobs have ended once the object reports finished.
  EXPECT_EQ(log.Matching("[+++TET: ").size(), 2u);
  EXPECT_EQ(log.Matching("Transcoder Started...").size(), 2u);
  EXPECT_EQ(vandrel.GetStatus(), 0);
  EXPECT_EQ(CountFrames(output), 26);
}

// A setter waits for the running job; the job uses what was set before it began.
TEST_F(ConcurrencyTest, SettersWaitForTheRunningJob) {
  CVandrel vandrel;
  const std::string first = out.File("first.mkv");
  Prepare(vandrel, clips->longClip, first);
  vandrel.Start();
  ASSERT_TRUE(WaitForOutput(first));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    vandrel.Stop();
  });
  vandrel.SetOutputFile(ToUtf16(out.File("second.mkv")).c_str());
  // The setter returned, so the job has ended, and it wrote the first file to the end.
  EXPECT_TRUE(vandrel.IsFinished());
  EXPECT_TRUE(DecodesCleanly(first));
  stopper.join();
}

TEST_F(ConcurrencyTest, FourObjectsTranscodeAtOnce) {
  constexpr int kObjects = 4;
  std::vector<std::unique_ptr<CVandrel>> objects;
  std::vector<std::string> outputs;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(std::make_unique<CVandrel>());
    outputs.push_back(out.File("parallel" + std::to_string(i) + (i % 2 ? ".mp4" : ".flv")));
    TranscoderParams params;
    objects[i]->GetDefaultParams(&params);
    params.container = i % 2 ? 0 : 2;
    objects[i]->SetParams(&params);
    Prepare(*objects[i], clips->shortClip, outputs[i]);
  }
  std::vector<std::thread> hosts;
  for (int i = 0; i < kObjects; ++i) {
    hosts.emplace_back([&, i] {
      objects[i]->Start();
      EXPECT_TRUE(WaitFinished(*objects[i]));
    });
  }
  for (auto& host : hosts) host.join();
  for (int i = 0; i < kObjects; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i]->GetStatus(), 0);
    EXPECT_EQ(CountFrames(outputs[i]), 26);
  }
}

}  // namespace
