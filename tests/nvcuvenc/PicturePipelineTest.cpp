// The picture pipeline on its own, with stages the tests control: failures on either stage
// reach the caller's next calls and the end of the stream, a failed stage is never called
// again, the queues end instead of blocking, and misuse is refused at once. Then the real
// encode stage over libx264 with an out-of-memory failure injected into its encoder.
#include "EncodeStage.h"
#include "H264Encoder.h"
#include "PicturePipeline.h"
#include "PrepareStage.h"
#include "ThreadQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NvEncPictures.h"

namespace nvcuvenc {
// Names in test messages.
void PrintTo(StageResult result, std::ostream* os) {
  static const char* const names[] = {"kOk",      "kEnd",    "kRefused",
                                      "kNoMemory", "kFailed", "kMisuse"};
  *os << names[static_cast<int>(result)];
}
}  // namespace nvcuvenc

namespace nvenc_test {
namespace {

using nvcuvenc::CPicturePipeline;
using nvcuvenc::CThreadQueue;
using nvcuvenc::QueueResult;
using nvcuvenc::StageResult;

constexpr int kSize = 16;
// A picture sent after a stage failed may still be taken while the failure travels back
// through the queues (one picture waits in front of each stage, one is in hand in each).
constexpr int kInFlight = 4;

// A fault that leaves a thread of the pipeline waiting for ever (a queue nobody closes)
// would hang the test until the test runner's timeout. The watchdog bounds each step of a
// test instead: a step that has not returned within kStepBound ends the test process with
// a failure that names it. A step is a call that waits only for a small picture to be
// prepared and encoded, so the bound holds on a loaded machine and under the sanitizers.
constexpr std::chrono::seconds kStepBound{5};

class Watchdog {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The test starts `step`, which must return within the bound.
  void Step(std::string step) {
    {
      const std::lock_guard lock(mutex_);
      step_ = std::move(step);
      deadline_ = std::chrono::steady_clock::now() + kStepBound;
    }
    changed_.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto deadline = deadline_;
      if (changed_.wait_until(lock, deadline, [&] { return done_ || deadline_ != deadline; }))
        continue;
      ADD_FAILURE() << step_ << " has not returned after " << kStepBound.count()
                    << " s: a thread of the pipeline waits for ever";
      std::fflush(stdout);
      std::_Exit(EXIT_FAILURE);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string step_ = "the test's start";
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kStepBound;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set
};

// One 4:2:0 picture of kSize x kSize as NVEncodeFrame describes it.
struct Surface {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kSize * kSize * 3 / 2, 128);
  nvcuvenc::SurfaceView View() const {
    EncodeFrameParams params{};
    params.width = params.height = params.pitch = kSize;
    params.surfaceFormat = NV_SURFACE_IYUV;
    params.picture = bytes.data();
    return *nvcuvenc::DescribeSurface(params);
  }
};

// What the fake stages and the delivery saw; written on the pipeline's threads, read once
// they are joined.
struct StageLog {
  int preparePushes = 0;
  int prepareFinishes = 0;
  int encodePushes = 0;
  int encodeFinishes = 0;
  std::vector<int64_t> delivered;
  std::atomic<int> deliveries{0};
  std::atomic<bool> encodeFinished{false};  // for a caller waiting on the encode stage's end
};

// Passes each picture on, or fails with `result` at picture `failAt`.
class FakePrepare final : public nvcuvenc::IPictureStage {
 public:
  FakePrepare(StageLog& log, int64_t failAt, StageResult result)
      : log_(log), failAt_(failAt), result_(result) {}
  StageResult Push(const AVFrame& picture, const nvcuvenc::PictureSink& sink) override {
    ++log_.preparePushes;
    return picture.pts == failAt_ ? result_ : sink(picture);
  }
  StageResult Finish(const nvcuvenc::PictureSink&) override {
    ++log_.prepareFinishes;
    return StageResult::kOk;
  }

 private:
  StageLog& log_;
  const int64_t failAt_;
  const StageResult result_;
};

// One packet per picture, or `result` at picture `failAt`; the end of the stream returns
// `finishResult`.
class FakeEncode final : public nvcuvenc::IPacketStage {
 public:
  FakeEncode(StageLog& log, int64_t failAt, StageResult result,
             StageResult finishResult = StageResult::kOk)
      : log_(log), failAt_(failAt), result_(result), finishResult_(finishResult) {}
  StageResult Push(const AVFrame& picture, const nvcuvenc::PacketSink& sink) override {
    ++log_.encodePushes;
    if (picture.pts == failAt_) return result_;
    uint8_t byte = 0;
    AVPacket* packet = av_packet_alloc();
    packet->data = &byte;
    packet->size = 1;
    packet->pts = picture.pts;
    const StageResult taken = sink(*packet);
    av_packet_free(&packet);
    return taken;
  }
  StageResult Finish(const nvcuvenc::PacketSink&) override {
    ++log_.encodeFinishes;
    log_.encodeFinished = true;
    return finishResult_;
  }

 private:
  StageLog& log_;
  const int64_t failAt_;
  const StageResult result_;
  const StageResult finishResult_;
};

// Keeps every picture back for the end of the stream, as a stage that looks ahead does
// (and passes none on here); holds the first in hand until `release` is ready.
class HoldingPrepare final : public nvcuvenc::IPictureStage {
 public:
  HoldingPrepare(StageLog& log, std::shared_future<void> release)
      : log_(log), release_(std::move(release)) {}
  StageResult Push(const AVFrame& picture, const nvcuvenc::PictureSink&) override {
    ++log_.preparePushes;
    if (picture.pts == 0) release_.wait();
    return StageResult::kOk;
  }
  StageResult Finish(const nvcuvenc::PictureSink&) override {
    ++log_.prepareFinishes;
    return StageResult::kOk;
  }

 private:
  StageLog& log_;
  const std::shared_future<void> release_;
};

// Records every packet; refuses the one numbered `refuse`.
nvcuvenc::PacketSink Recording(StageLog& log, int64_t refuse = -1) {
  return [&log, refuse](const AVPacket& packet) {
    log.delivered.push_back(packet.pts);
    ++log.deliveries;
    return packet.pts == refuse ? StageResult::kRefused : StageResult::kOk;
  };
}

TEST(ThreadQueue, EndsInsteadOfBlocking) {
  Watchdog watchdog;
  watchdog.Step("the queues' calls");
  // No room asked for still leaves room for one: the send does not wait for ever.
  CThreadQueue<int> unsized(0);
  EXPECT_EQ(unsized.Send(1), QueueResult::kOk);

  CThreadQueue<int> queue(1);
  int item = 0;
  EXPECT_EQ(queue.Send(1), QueueResult::kOk);
  queue.FinishSending();
  EXPECT_EQ(queue.Send(2), QueueResult::kMisuse);  // after the end: refused at once
  EXPECT_EQ(queue.Receive(item), QueueResult::kOk);
  EXPECT_EQ(item, 1);
  EXPECT_EQ(queue.Receive(item), QueueResult::kEnd);
  EXPECT_EQ(queue.Receive(item), QueueResult::kEnd);

  // A sender waiting for room is released when the receiver finishes.
  CThreadQueue<int> full(1);
  ASSERT_EQ(full.Send(1), QueueResult::kOk);
  QueueResult blocked = QueueResult::kOk;
  std::thread sender([&] { blocked = full.Send(2); });
  full.FinishReceiving();
  sender.join();
  EXPECT_EQ(blocked, QueueResult::kClosed);
  EXPECT_EQ(full.Send(3), QueueResult::kClosed);
  EXPECT_EQ(full.Receive(item), QueueResult::kClosed);
}

// A fatal failure on either stage, or of the library's copy: the caller's calls see it
// within the pictures in flight and every call after that returns it at once; the part
// that failed is not called again; the stages after it finish what they were given; the
// end of the stream reports it.
TEST(PicturePipeline, FatalFailureOnEitherStageReachesTheCaller) {
  enum class Where { kCopy, kPrepare, kEncode };
  struct Case {
    Where where;
    StageResult failure;
    // Not checked for a failure on the encode stage: the prepare stage may then have sent
    // all it had and see the end of the stream.
    int preparePushes;
    int prepareFinishes;
    int encodeFinishes;
  };
  constexpr int64_t kFailAt = 5;
  constexpr int kPictures = 20;
  constexpr int kUpToFailure = kFailAt + 1;
  for (const Case c : {Case{Where::kCopy, StageResult::kNoMemory, kFailAt, 1, 1},
                       Case{Where::kPrepare, StageResult::kNoMemory, kUpToFailure, 0, 1},
                       Case{Where::kPrepare, StageResult::kFailed, kUpToFailure, 0, 1},
                       Case{Where::kEncode, StageResult::kNoMemory, -1, -1, 0},
                       Case{Where::kEncode, StageResult::kFailed, -1, -1, 0}}) {
    SCOPED_TRACE(::testing::PrintToString(c.failure) + " at " +
                 std::to_string(static_cast<int>(c.where)));
    Watchdog watchdog;  // before the pipeline: it also bounds the pipeline's stop
    StageLog log;
    const Surface surface;
    CPicturePipeline pipeline(
        std::make_unique<FakePrepare>(log, c.where == Where::kPrepare ? kFailAt : -1, c.failure),
        std::make_unique<FakeEncode>(log, c.where == Where::kEncode ? kFailAt : -1, c.failure),
        Recording(log));
    int firstFailed = -1;
    for (int i = 0; i < kPictures; ++i) {
      // A view without bytes: the copy cannot be made.
      const bool copyFails = c.where == Where::kCopy && i == kFailAt;
      watchdog.Step("Send of picture " + std::to_string(i));
      const StageResult sent = pipeline.Send(copyFails ? nvcuvenc::SurfaceView{} : surface.View(), i);
      const StageResult polled = pipeline.Poll();
      if (i < kFailAt) {
        EXPECT_EQ(sent, StageResult::kOk) << i;
        EXPECT_EQ(polled, StageResult::kOk) << i;
      } else if (firstFailed >= 0 || copyFails) {
        EXPECT_EQ(sent, c.failure) << i;
      }
      if (polled != StageResult::kOk && firstFailed < 0) firstFailed = i;
      if (firstFailed >= 0) {
        EXPECT_EQ(polled, c.failure) << i;
      }
    }
    ASSERT_GE(firstFailed, kFailAt);
    EXPECT_LE(firstFailed, c.where == Where::kCopy ? kFailAt : kFailAt + kInFlight);
    watchdog.Step("Finish");
    EXPECT_EQ(pipeline.Finish(), c.failure);
    // The failed part ran up to its failure only, and never to the end of the stream.
    if (c.where == Where::kEncode) {
      EXPECT_EQ(log.encodePushes, kUpToFailure);
    } else {
      EXPECT_EQ(log.preparePushes, c.preparePushes);
      EXPECT_EQ(log.prepareFinishes, c.prepareFinishes);
    }
    EXPECT_EQ(log.encodeFinishes, c.encodeFinishes);
    EXPECT_EQ(log.delivered, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    watchdog.Step("the pipeline's stop");
  }
}

// The first fatal failure is the one reported: after the prepare stage runs out of memory,
// the encode stage fails differently at the end of the stream, and still every call after
// that, the end of the stream included, reports the shortage.
TEST(PicturePipeline, FirstFatalFailureStandsAgainstALaterOne) {
  constexpr int64_t kFailAt = 2;
  Watchdog watchdog;
  StageLog log;
  const Surface surface;
  CPicturePipeline pipeline(
      std::make_unique<FakePrepare>(log, kFailAt, StageResult::kNoMemory),
      std::make_unique<FakeEncode>(log, -1, StageResult::kOk, StageResult::kFailed),
      Recording(log));
  for (int i = 0; i <= kFailAt; ++i) {
    watchdog.Step("Send of picture " + std::to_string(i));
    EXPECT_EQ(pipeline.Send(surface.View(), i), StageResult::kOk) << i;
  }
  watchdog.Step("the encode stage's end");
  while (!log.encodeFinished) std::this_thread::yield();
  watchdog.Step("the calls after both failures");
  EXPECT_EQ(pipeline.Poll(), StageResult::kNoMemory);
  EXPECT_EQ(pipeline.Send(surface.View(), kFailAt + 1), StageResult::kNoMemory);
  EXPECT_EQ(pipeline.Poll(), StageResult::kNoMemory);
  EXPECT_EQ(pipeline.Finish(), StageResult::kNoMemory);
  EXPECT_EQ(log.encodeFinishes, 1);  // the later failure did happen
  EXPECT_EQ(log.delivered, (std::vector<int64_t>{0, 1}));
  watchdog.Step("the pipeline's stop");
}

// A stop while a picture is in the prepare stage's hand and another waits: the one in hand
// finishes, the waiting one is dropped (not taken as the stream's last), and neither stage
// is flushed as at the end of the stream, wherever the stop meets the threads (the runs
// vary that).
TEST(PicturePipeline, StopDropsWaitingPicturesWithoutFlushing) {
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    Watchdog watchdog;
    StageLog log;
    const Surface surface;
    std::promise<void> release;
    auto pipeline = std::make_unique<CPicturePipeline>(
        std::make_unique<HoldingPrepare>(log, release.get_future().share()),
        std::make_unique<FakeEncode>(log, -1, StageResult::kOk), Recording(log));
    watchdog.Step("Send of picture 0");
    ASSERT_EQ(pipeline->Send(surface.View(), 0), StageResult::kOk);
    // Returns once picture 0 is in the prepare stage's hand: picture 1 waits.
    watchdog.Step("Send of picture 1");
    ASSERT_EQ(pipeline->Send(surface.View(), 1), StageResult::kOk);
    watchdog.Step("the pipeline's stop");
    std::thread stopper([&] { pipeline.reset(); });
    release.set_value();
    stopper.join();
    ASSERT_EQ(log.prepareFinishes, 0);
    ASSERT_EQ(log.encodeFinishes, 0);
    ASSERT_LE(log.preparePushes, 2);
    ASSERT_EQ(log.encodePushes, 0);
  }
}

// A refused packet is no failure of the stream: the next call reports it (once), the
// pictures after it are still encoded and delivered, and the end of the stream reports it
// again.
TEST(PicturePipeline, RefusedPacketReachesTheNextCallAndTheLast) {
  constexpr int64_t kRefused = 3;
  constexpr int kPictures = 10;
  Watchdog watchdog;
  watchdog.Step("the pipeline's calls");
  StageLog log;
  const Surface surface;
  CPicturePipeline pipeline(std::make_unique<FakePrepare>(log, -1, StageResult::kOk),
                            std::make_unique<FakeEncode>(log, -1, StageResult::kOk),
                            Recording(log, kRefused));
  for (int i = 0; i <= kRefused + 1; ++i) {
    ASSERT_EQ(pipeline.Send(surface.View(), i), StageResult::kOk);
    if (i < kRefused) {
      EXPECT_EQ(pipeline.Poll(), StageResult::kOk);
    }
  }
  // Once the packet after the refused one is in delivery, the refusal has been reported.
  while (log.deliveries.load() <= kRefused + 1) std::this_thread::yield();
  EXPECT_EQ(pipeline.Poll(), StageResult::kRefused);
  EXPECT_EQ(pipeline.Poll(), StageResult::kOk);
  for (int i = kRefused + 2; i < kPictures; ++i) {
    EXPECT_EQ(pipeline.Send(surface.View(), i), StageResult::kOk);
    EXPECT_EQ(pipeline.Poll(), StageResult::kOk);
  }
  EXPECT_EQ(pipeline.Finish(), StageResult::kRefused);
  ASSERT_EQ(log.delivered.size(), static_cast<size_t>(kPictures));
  for (int i = 0; i < kPictures; ++i) EXPECT_EQ(log.delivered[static_cast<size_t>(i)], i);
}

TEST(PicturePipeline, CallsAfterTheEndAreRefusedAtOnce) {
  Watchdog watchdog;
  watchdog.Step("the pipeline's calls");
  StageLog log;
  const Surface surface;
  CPicturePipeline pipeline(std::make_unique<FakePrepare>(log, -1, StageResult::kOk),
                            std::make_unique<FakeEncode>(log, -1, StageResult::kOk),
                            Recording(log));
  ASSERT_EQ(pipeline.Send(surface.View(), 0), StageResult::kOk);
  ASSERT_EQ(pipeline.Finish(), StageResult::kOk);
  EXPECT_EQ(log.delivered, std::vector<int64_t>{0});
  EXPECT_EQ(pipeline.Send(surface.View(), 1), StageResult::kMisuse);
  EXPECT_EQ(pipeline.Finish(), StageResult::kMisuse);
  EXPECT_EQ(log.encodePushes, 1);
}

// libx264 behind an encoder that fails as an allocation would, once, at a chosen call;
// afterwards every call is counted.
struct EncoderLog {
  int sends = 0;
  int receives = 0;
  int callsAfterFailure = 0;
};

class FailingEncoder final : public nvcuvenc::IPictureEncoder {
 public:
  FailingEncoder(EncoderLog& log, int failSend, int failReceive)
      : log_(log), failSend_(failSend), failReceive_(failReceive) {
    nvcuvenc::EncoderSettings settings;
    settings.outputSize = NVSize{160, 128};
    EXPECT_TRUE(encoder_.Open(settings, false));
  }
  int Send(const AVFrame* frame) override {
    if (failed_) ++log_.callsAfterFailure;
    if (++log_.sends == failSend_) failed_ = true;
    return failed_ ? AVERROR(ENOMEM) : encoder_.Send(frame);
  }
  int Receive(AVPacket* packet) override {
    if (failed_) ++log_.callsAfterFailure;
    if (++log_.receives == failReceive_) failed_ = true;
    return failed_ ? AVERROR(ENOMEM) : encoder_.Receive(packet);
  }

 private:
  EncoderLog& log_;
  const int failSend_;
  const int failReceive_;
  bool failed_ = false;
  nvcuvenc::CH264Encoder encoder_;
};

// The encode stage on its own: once its encoder has failed, neither a picture nor the end
// of the stream reaches the encoder again.
TEST(EncodeStage, NeverCallsAFailedEncoderAgain) {
  EncoderLog log;
  nvcuvenc::CEncodeStage stage(std::make_unique<FailingEncoder>(log, 2, 0));
  const FramePtr picture = ToFrame(MakePattern(160, 128, 1)[0], 0);
  const nvcuvenc::PacketSink sink = [](const AVPacket&) { return StageResult::kOk; };
  EXPECT_EQ(stage.Push(*picture, sink), StageResult::kOk);
  EXPECT_EQ(stage.Push(*picture, sink), StageResult::kNoMemory);
  EXPECT_EQ(stage.Push(*picture, sink), StageResult::kNoMemory);
  EXPECT_EQ(stage.Finish(sink), StageResult::kNoMemory);
  EXPECT_EQ(log.sends, 2);
  EXPECT_EQ(log.callsAfterFailure, 0);
}

// Out of memory inside the encoder, on a picture or on a packet: the encoder is not called
// again, later pictures are refused, and the end of the stream and the pipeline's
// destruction both return.
TEST(PicturePipeline, EncoderOutOfMemoryStopsTheStream) {
  struct Case {
    int failSend;
    int failReceive;
    bool finish;  // the stream is ended before the pipeline goes, or not
  };
  constexpr int kPictures = 30;
  for (const Case c : {Case{6, 0, true}, Case{6, 0, false}, Case{0, 9, true}}) {
    SCOPED_TRACE(std::to_string(c.failSend) + "/" + std::to_string(c.failReceive));
    Watchdog watchdog;
    watchdog.Step("the pipeline's start");
    EncoderLog encoderLog;
    StageLog log;
    std::vector<StageResult> results;
    {
      auto prepare = std::make_unique<nvcuvenc::CPrepareStage>();
      ASSERT_TRUE(
          prepare->Configure({kSize * 10, kSize * 8}, {kSize * 10, kSize * 8}, false, 2));
      CPicturePipeline pipeline(
          std::move(prepare),
          std::make_unique<nvcuvenc::CEncodeStage>(
              std::make_unique<FailingEncoder>(encoderLog, c.failSend, c.failReceive)),
          Recording(log));
      const Picture picture = MakePattern(kSize * 10, kSize * 8, 1)[0];
      const std::vector<uint8_t> bytes = ToSurface(picture, NV_SURFACE_IYUV, kSize * 10);
      EncodeFrameParams params{};
      params.width = params.pitch = kSize * 10;
      params.height = kSize * 8;
      params.surfaceFormat = NV_SURFACE_IYUV;
      params.picture = bytes.data();
      const nvcuvenc::SurfaceView view = *nvcuvenc::DescribeSurface(params);
      for (int i = 0; i < kPictures; ++i) {
        watchdog.Step("Send of picture " + std::to_string(i));
        results.push_back(pipeline.Send(view, i));
      }
      if (c.finish) {
        watchdog.Step("Finish");
        EXPECT_EQ(pipeline.Finish(), StageResult::kNoMemory);
      }
      watchdog.Step("the pipeline's stop");
    }
    EXPECT_EQ(encoderLog.callsAfterFailure, 0);
    // Refused from a few pictures after the failure on, for good.
    const auto firstRefused =
        std::find(results.begin(), results.end(), StageResult::kNoMemory) - results.begin();
    EXPECT_LE(firstRefused, encoderLog.sends + kInFlight);
    for (auto i = static_cast<size_t>(firstRefused); i < results.size(); ++i)
      EXPECT_EQ(results[i], StageResult::kNoMemory) << i;
  }
}

}  // namespace
}  // namespace nvenc_test
