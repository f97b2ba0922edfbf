// An input that stops sending (a FIFO whose writer stalls, as a network share or a hung
// disk would): the job waits for it, never taking the stall for the end of the input, and
// Stop ends that wait at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::ScratchDir;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Serves `bytes` through a FIFO: the first `head` bytes as soon as a reader opens it, the
// rest only once Release() is called; then it closes its end.
class StallingFeeder {
 public:
  StallingFeeder(const std::string& path, std::string bytes, size_t head)
      : path_(path), bytes_(std::move(bytes)), head_(head) {
    // Writing on once the job has stopped reading must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingFeeder() {
    Release();
    // A reader that never came: open the other end so that the writer's open returns.
    const int unblock = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (unblock >= 0) close(unblock);
  }

  // Waits until the head is written and the reader has taken every byte of it.
  bool WaitHeadConsumed(Clock::duration patience) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      int unread = -1;
      if (headWritten_ && ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    wake_.notify_all();
  }

 private:
  void Write(size_t from, size_t to) {
    while (from < to) {
      const ssize_t n = write(fd_, bytes_.data() + from, to - from);
      if (n <= 0) return;  // the reader has gone
      from += static_cast<size_t>(n);
    }
  }
  void Serve() {
    fd_ = open(path_.c_str(), O_WRONLY);
    if (fd_ < 0) return;
    Write(0, head_);
    headWritten_ = true;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return released_; });
    }
    Write(head_, bytes_.size());
    close(fd_);
  }

  std::string path_;
  std::string bytes_;
  size_t head_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> headWritten_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread thread_;
};

struct Fixture {
  ScratchDir dir;
  std::string source = dir.File("source.mkv");
  std::string fifo = dir.File("input.fifo");
  std::string output = dir.File("out.mkv");
  std::string bytes;
  int frames = 0;
  Fixture() {
    EXPECT_TRUE(MakeClip(source, "64x48", 4, "libx264"));
    bytes = ReadFile(source);
    frames = CountFrames(source);
  }
  TranscoderParams Params(Transcoder& t) const {
    TranscoderParams p = t.Defaults();
    p.container = 1;
    p.width = 64;
    p.height = 48;
    return p;
  }
};

TEST(StalledInput, StopEndsTheWaitAtOnce) {
  Fixture f;
  StallingFeeder feeder(f.fifo, f.bytes, f.bytes.size() / 2);
  Transcoder t;
  t.Prepare(f.fifo, f.output, f.Params(t));
  t->Start();
  ASSERT_TRUE(feeder.WaitHeadConsumed(kJobPatience));
  // Time for the job to work through what it read and reach the read that waits; on a
  // slower machine it may still be encoding, and the stop is then seen between pictures.
  std::this_thread::sleep_for(milliseconds(Scaled(500, 2000)));
  EXPECT_FALSE(t->IsFinished()) << "the stalled input was taken for its end";

  std::future<void> stop = std::async(std::launch::async, [&] { t->Stop(); });
  const bool prompt = stop.wait_for(milliseconds(500)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Stop waited for the stalled read";
  feeder.Release();  // lets a read that could not be interrupted go on, so the test ends
  stop.wait();
  EXPECT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 0);
  const int written = CountFrames(f.output);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, f.frames);
  EXPECT_TRUE(ReadsToTheEnd(f.output));
}

// The input stalls before its first picture, while the job still opens it: Stop ends the
// job as a stop does (status 0), and no output is made.
TEST(StalledInput, StopWhileTheInputIsOpenedEndsTheJobWithoutAnOutput) {
  Fixture f;
  StallingFeeder feeder(f.fifo, f.bytes, 1000);
  Transcoder t;
  t.Prepare(f.fifo, f.output, f.Params(t));
  t->Start();
  ASSERT_TRUE(feeder.WaitHeadConsumed(kJobPatience));
  std::this_thread::sleep_for(milliseconds(Scaled(200, 1000)));
  EXPECT_FALSE(t->IsFinished());
  std::future<void> stop = std::async(std::launch::async, [&] { t->Stop(); });
  EXPECT_EQ(stop.wait_for(milliseconds(500)), std::future_status::ready);
  feeder.Release();
  stop.wait();
  EXPECT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 0);
  EXPECT_EQ(FileSize(f.output), -1);
}

TEST(StalledInput, APauseOfTheInputIsWaitedFor) {
  Fixture f;
  StallingFeeder feeder(f.fifo, f.bytes, f.bytes.size() / 2);
  Transcoder t;
  t.Prepare(f.fifo, f.output, f.Params(t));
  t->Start();
  ASSERT_TRUE(feeder.WaitHeadConsumed(kJobPatience));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_FALSE(t->IsFinished());
  feeder.Release();
  const auto deadline = Clock::now() + kJobPatience;
  while (!t->IsFinished() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 0);
  // Every picture, the last one submitted once more with the end of the stream.
  EXPECT_GE(CountFrames(f.output), f.frames);
  EXPECT_LE(CountFrames(f.output), f.frames + 1);
}

// The output stalls instead (a FIFO whose reader has stopped reading): the job waits in its
// last writes, and Stop ends that wait too, within half a second, with the output cut
// short reported as a failed encode. The pipe holds one page, so the job's own output
// fills it whatever the speed of the machine.
TEST(StalledInput, StopEndsTheWaitOfAnOutputNobodyReads) {
  Fixture f;
  const std::string fifo = f.dir.File("output.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int page = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(page, 0);
  Transcoder t;
  t.Prepare(f.source, fifo, f.Params(t));
  t->Start();
  // Its one page taken, and staying so: the job waits to write the rest.
  const auto deadline = Clock::now() + kJobPatience;
  int unread = 0;
  for (int before = -1; Clock::now() < deadline && (unread == 0 || unread != before);) {
    before = unread;
    std::this_thread::sleep_for(milliseconds(Scaled(300, 1000)));
    ASSERT_EQ(ioctl(reader, FIONREAD, &unread), 0);
  }
  ASSERT_GT(unread, 0) << "the job never wrote to the pipe";
  EXPECT_FALSE(t->IsFinished()) << "the job ended without writing its output";

  const auto asked = Clock::now();
  std::future<void> stop = std::async(std::launch::async, [&] { t->Stop(); });
  const bool prompt = stop.wait_for(milliseconds(500)) == std::future_status::ready;
  EXPECT_TRUE(prompt) << "Stop waited for the reader";
  // A write that could not be interrupted goes on once the pipe is read, so the test ends.
  char drain[4096];
  while (stop.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (read(reader, drain, sizeof drain) <= 0) std::this_thread::sleep_for(milliseconds(5));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
  EXPECT_LT(took.count(), 500);
  EXPECT_TRUE(t->IsFinished());
  EXPECT_EQ(t->GetStatus(), 6);
  close(reader);
}

}  // namespace
