// Logging, table building and the re-entrant lock with several threads at once.
#include "StandinApi.h"
#include "common/TestSupport.h"
#include "support/CriticalSection.h"
#include "support/Log.h"

#include <orvane/Testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLogTag = "TSTCC";
constexpr const char* kLogSource = "ConcurrencyTests";

TEST(ConcurrencyTest, LoggingFromSeveralThreadsLosesAndMixesNothing) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 200;
  testing_support::LogCapture capture(6);
  const int64_t taken = orvaneTestingReferencesTaken();
  const int64_t dropped = orvaneTestingReferencesDropped();
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kMessages; ++i) {
        VLOG(6) << "thread " << t << " message " << i;
        VLOG(7) << "dropped " << t;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> texts;
  for (const auto& m : capture.Messages()) {
    EXPECT_EQ(m.level, 6);
    texts.insert(m.text);
  }
  EXPECT_EQ(texts.size(), size_t{kThreads * kMessages});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; ++i) {
      EXPECT_TRUE(texts.count("thread " + std::to_string(t) + " message " + std::to_string(i)));
    }
  }
  // Each admitted message: the caller's and the message's reference; each dropped: one.
  const int64_t expected = int64_t{kThreads} * kMessages * 3;
  EXPECT_EQ(orvaneTestingReferencesTaken() - taken, expected);
  EXPECT_EQ(orvaneTestingReferencesDropped() - dropped, expected);
}

VANDREL_DECLARE_API_TABLE(SharedStandinApi, STANDIN_FUNCTIONS, STANDIN_FULL_PATH)

std::atomic<int> tablesBuilt{0};

// Counts its builds and takes long enough that the second thread arrives during the first
// build.
struct CountedTable : SharedStandinApi {
  CountedTable() {
    ++tablesBuilt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

TEST(ConcurrencyTest, TwoThreadsAskingAtOnceBuildTheTableOnce) {
  std::latch start(2);
  const CountedTable* seen[2] = {};
  auto request = [&](int i) {
    start.arrive_and_wait();
    seen[i] = &ProcessWideTable<CountedTable>();
  };
  std::thread first(request, 0);
  std::thread second(request, 1);
  first.join();
  second.join();
  EXPECT_EQ(tablesBuilt.load(), 1);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->standin_f1(0), standin::kFullOffset + 1);
}

TEST(ConcurrencyTest, RealTablesRequestedFromSeveralThreads) {
  std::latch start(4);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      try {
        EnsureFFmpegRegistered();
        GetAVCodecApi();
        GetAVUtilApi();
        GetSwScaleApi();
      } catch (AVException* failure) {
        delete failure;
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Entered twice on one thread (the second entry must not wait for the first), the section
// keeps another thread out until it is left twice: that thread, once in, records how often
// the first one still held it, which must be 0. The pauses give a faulty lock time to let
// it in early; on a busy machine they make the check weaker, never wrong.
TEST(ConcurrencyTest, CriticalSectionHeldTwiceKeepsOtherThreadsOutUntilLeftTwice) {
  CCriticalSection section;
  std::atomic<int> held{0};       // how often this thread holds the section
  std::atomic<int> heldSeen{-1};  // that count when the other thread got in
  std::atomic<bool> waiting{false};
  std::thread other;
  {
    CCriticalSection::Lock outer(section);
    {
      CCriticalSection::Lock inner(section);
      held = 2;
      other = std::thread([&] {
        waiting = true;
        CCriticalSection::Lock lock(section);
        heldSeen = held.load();
      });
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      held = 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held = 0;
  }
  other.join();
  EXPECT_EQ(heldSeen.load(), 0) << "the other thread got in while the section was held";
}

}  // namespace
