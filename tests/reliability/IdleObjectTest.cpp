// What an object holds between jobs: once a job has ended, the encoder's session with its
// threads and pictures is gone, so an idle object is back near where it was before the job.
#include <gtest/gtest.h>
#include <malloc.h>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::ScratchDir;

namespace {

TEST(IdleObject, HoldsNoEncoderThreadsOrPicturesAfterAJob) {
  ScratchDir dir;
  const std::string small = dir.File("small.mkv");
  const std::string large = dir.File("large.mkv");
  ASSERT_TRUE(MakeClip(small, "320x240", 0.4, "libx264"));
  ASSERT_TRUE(MakeClip(large, "1280x720", 1, "libx264"));
  {
    // Loads and first touches every library, so that the baseline includes them.
    Transcoder warm;
    TranscoderParams p = warm.Defaults();
    warm.Prepare(small, dir.File("warm.mp4"), p);
    ASSERT_EQ(RunToEnd(warm).status, 0);
  }
  Transcoder t;
  const int threadsBefore = SettledThreads(CountThreads());
  const int64_t residentBefore = ResidentBytes();
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    TranscoderParams p = t.Defaults();
    p.width = 1280;
    p.height = 720;
    t.Prepare(large, dir.File("out" + std::to_string(job) + ".mp4"), p);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    ASSERT_EQ(end.status, 0);
    EXPECT_LE(SettledThreads(threadsBefore), threadsBefore);
    // A 720p encoder holds about 240 MB more than an idle object. What the allocator keeps
    // of freed memory depends on how the threads' allocations spread over its arenas,
    // which varies with the machine's load; it is given back before the count. The
    // sanitizers keep freed memory for a while.
    if (!kSanitized) {
      malloc_trim(0);
      EXPECT_LT(ResidentBytes() - residentBefore, 128 << 20);
    }
  }
}

}  // namespace
