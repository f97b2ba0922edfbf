// Stress through the exports with the real encoder: many Start/Stop cycles at random
// moments on one object, eight objects transcoding at once for a while, and FreeVandrel in
// every state a host can reach. Nothing may crash or hang, every job ends with status 0,
// and no thread, descriptor or memory is left behind (leaks proper: LeakSanitizer in the
// ASan build; here, bounded growth of the resident size in the plain build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::ScratchDir;

namespace {

using Clock = std::chrono::steady_clock;

// A whole job writes one picture more than its input has: the last one is handed to the
// encoder twice, once more in the pass that finds the end of the input.
constexpr int kTinyPictures = 5 + 1;
constexpr int kSmallPictures = 10 + 1;

struct Clips {
  ScratchDir dir;
  std::string tiny = dir.File("tiny.mkv");    // 64x48, 5 pictures
  std::string small = dir.File("small.mkv");  // 160x120, 10 pictures
  std::string longer = dir.File("long.mkv");  // 320x240, 8 s: still running when freed
};
Clips* clips = nullptr;

TranscoderParams Params(Transcoder& t, int32_t container, int32_t width, int32_t height) {
  TranscoderParams p = t.Defaults();
  p.container = container;
  p.width = width;
  p.height = height;
  // The comb detection before deinterlacing reads every pixel; under the sanitizers that
  // alone would take most of the time.
  if (kSanitized) p.deinterlace = 0;
  return p;
}

// What the process holds when no transcoder exists; taken after a first job, so that the
// libraries it loads and their one-time state are in place.
struct Baseline {
  int threads = CountThreads();
  int fds = CountOpenFds();
  int64_t heap = HeapBytesInUse();
};

void ExpectNothingLeftBehind(const Baseline& before) {
  EXPECT_LE(SettledThreads(before.threads), before.threads) << "threads left behind";
  EXPECT_LE(CountOpenFds(), before.fds) << "descriptors left behind";
}

// The encoder creates the file as it starts: from then on the job is in its loop (the
// header may still sit in FFmpeg's write buffer, so the size can stay 0 for a while).
bool WaitForFile(const std::string& path, std::chrono::milliseconds patience) {
  const auto deadline = Clock::now() + patience;
  while (FileSize(path) < 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clips = new Clips;
    ASSERT_TRUE(MakeClip(clips->tiny, "64x48", 0.2, "mpeg4"));
    ASSERT_TRUE(MakeClip(clips->small, "160x120", 0.4, "mpeg4"));
    ASSERT_TRUE(MakeClip(clips->longer, "320x240", 8, "mpeg4", {"-q:v", "8"}));
    // Loads FFmpeg and the encoder library for good before any baseline is taken.
    Transcoder warmUp;
    warmUp.Prepare(clips->tiny, clips->dir.File("warm.mkv"), Params(warmUp, 1, 64, 48));
    ASSERT_EQ(RunToEnd(warmUp).status, 0);
  }
  static void TearDownTestSuite() {
    delete clips;
    clips = nullptr;
  }
  ScratchDir out;
};

TEST_F(StressTest, StartStopCyclesAtRandomMoments) {
  const int cycles = Scaled(1000, 100);
  const Baseline before;
  {
    Transcoder t;
    const std::string output = out.File("cycles.mkv");
    t.Prepare(clips->tiny, output, Params(t, 1, 64, 48));
    // Stops land anywhere from before the job begins to after it ended: delays spread
    // evenly on a log scale up to a little more than a whole job, so that the short ones
    // (the job's start, the encoder's opening) get as many cycles as the long ones.
    const JobEnd whole = RunToEnd(t);
    ASSERT_TRUE(whole.finished);
    const double longest = std::chrono::microseconds(whole.elapsed).count() * 1.25 + 1000.0;
    std::mt19937 random(9);
    std::uniform_real_distribution<double> logDelay(std::log(20.0), std::log(longest));
    int notFinished = 0, badStatus = 0, badProgress = 0;
    for (int i = 0; i < cycles; ++i) {
      t->Start();
      if (i % 7 == 3) t->Start();  // a second job queued behind the first
      std::this_thread::sleep_for(
          std::chrono::microseconds(static_cast<int64_t>(std::exp(logDelay(random)))));
      if (i % 5 == 0) {
        double progress = -1;
        t->GetProgress(&progress);
        t->IsFinished();
        t->GetStatus();
      }
      t->Stop();
      // Stop has returned: the running job has closed its output, queued ones are cancelled.
      if (!t->IsFinished()) ++notFinished;
      if (t->GetStatus() != 0) ++badStatus;
      double progress = -1;
      t->GetProgress(&progress);
      if (!(progress >= 0.0 && progress <= 1.0)) ++badProgress;
    }
    EXPECT_EQ(notFinished, 0);
    EXPECT_EQ(badStatus, 0);
    EXPECT_EQ(badProgress, 0);
    std::printf("%d cycles, delays from 20 us to %.0f us\n", cycles, longest);
    // The object is still fit for a whole job.
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(CountFrames(output), kTinyPictures);
  }
  ExpectNothingLeftBehind(before);
}

TEST_F(StressTest, EightObjectsTranscodeAtOnce) {
  constexpr int kObjects = 8;
  // A count of rounds rather than a length of time: a slow or busy machine runs as many
  // jobs as a fast one, enough for a leak of one frame's buffer per job to show.
  const int rounds = Scaled(40, 5);
  const Baseline before;
  const auto began = Clock::now();
  std::atomic<int> jobs{0}, failures{0}, badProgress{0}, hangs{0}, badOutputs{0};
  std::vector<std::thread> hosts;
  for (int n = 0; n < kObjects; ++n) {
    hosts.emplace_back([&, n] {
      Transcoder t;
      const int32_t container = n % 3;
      const char* const extensions[] = {".mp4", ".mkv", ".flv"};
      const std::string output = out.File("object" + std::to_string(n) + extensions[container]);
      t.Prepare(clips->small, output, Params(t, container, 160 + 16 * n, 128));
      for (int round = 0; round < rounds; ++round) {
        const JobEnd end = RunToEnd(t);
        if (!end.finished) {
          ++hangs;
          return;
        }
        ++jobs;
        if (end.status != 0) ++failures;
        if (!end.progressSane) ++badProgress;
        // Every few rounds, check what the job wrote.
        if (round % 8 == 0 && CountFrames(output) != kSmallPictures) ++badOutputs;
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(hangs, 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badProgress, 0);
  EXPECT_EQ(badOutputs, 0);
  EXPECT_EQ(jobs, kObjects * rounds);
  std::printf("%d jobs on %d objects in %.1f s\n", jobs.load(), kObjects,
              std::chrono::duration<double>(Clock::now() - began).count());
  if (!kSanitized) {
    // Hundreds of jobs later, with the objects gone, the process holds what it held before
    // them (0.2 MB more here); one frame's buffer (50 to 120 KB) lost per job is 38 MB.
    const int64_t growth = HeapBytesInUse() - before.heap;
    std::printf("heap growth over the jobs: %lld KiB\n", static_cast<long long>(growth / 1024));
    EXPECT_LT(growth, int64_t{8} << 20);
  }
  ExpectNothingLeftBehind(before);
}

// FreeVandrel in each state: it must return soon, stop what runs, and leave a readable
// output behind whenever a job had begun writing one.
TEST_F(StressTest, FreeVandrelInEveryState) {
  enum class State { kNew, kAfterSuccess, kAfterFailure, kJustStarted, kRunning,
                     kRunningWithQueuedJob, kStopped, kFailingAtStart };
  const State states[] = {State::kNew, State::kAfterSuccess, State::kAfterFailure,
                          State::kJustStarted, State::kRunning, State::kRunningWithQueuedJob,
                          State::kStopped, State::kFailingAtStart};
  const int rounds = Scaled(4, 2);
  const Baseline before;
  for (int round = 0; round < rounds; ++round) {
    for (State state : states) {
      SCOPED_TRACE(testing::Message() << "state " << static_cast<int>(state) << ", round "
                                      << round);
      const std::string output = out.File("free.mkv");
      std::remove(output.c_str());
      auto t = std::make_unique<Transcoder>();
      const bool longJob = state == State::kRunning || state == State::kRunningWithQueuedJob ||
                           state == State::kStopped || state == State::kJustStarted;
      std::string input = longJob ? clips->longer : clips->tiny;
      std::string target = output;
      if (state == State::kAfterFailure) input = out.File("missing.mkv");
      if (state == State::kFailingAtStart) target = "/etc/passwd/out.mkv";
      (*t).Prepare(input, target, Params(*t, 1, 320, 240));
      switch (state) {
        case State::kNew:
          break;
        case State::kAfterSuccess:
          EXPECT_EQ(RunToEnd(*t).status, 0);
          break;
        case State::kAfterFailure:
          EXPECT_EQ(RunToEnd(*t).status, 2);
          break;
        case State::kJustStarted:
        case State::kFailingAtStart:
          (*t)->Start();
          break;
        case State::kRunningWithQueuedJob:
          (*t)->Start();
          [[fallthrough]];
        case State::kRunning:
          (*t)->Start();
          ASSERT_TRUE(WaitForFile(output, kJobPatience));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          break;
        case State::kStopped:
          (*t)->Start();
          ASSERT_TRUE(WaitForFile(output, kJobPatience));
          (*t)->Stop();
          break;
      }
      const auto began = Clock::now();
      t.reset();  // FreeVandrel
      const auto took = Clock::now() - began;
      EXPECT_LT(took, std::chrono::seconds(Scaled(5, 30))) << "FreeVandrel waited too long";
      if (round == 0 && FileSize(output) > 0) {  // reading outputs is what takes time
        EXPECT_GE(CountFrames(output), 1);
        EXPECT_TRUE(ReadsToTheEnd(output));
      }
    }
  }
  ExpectNothingLeftBehind(before);
}

}  // namespace
