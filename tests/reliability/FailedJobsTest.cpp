// Many failing jobs on one object, each leaving a frame that the library began and never
// ended: memory stays flat, since no encoded-frame record stays out of the pool.
#include <gtest/gtest.h>

#include <cstdio>

#include "common/TestSupport.h"
#include "fakes/FakeNvEnc.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::ScratchDir;

namespace {

TEST(FailedJobs, HundredsOnOneObjectKeepMemoryFlat) {
  ScratchDir dir;
  const std::string source = dir.File("source.mkv");
  ASSERT_TRUE(MakeClip(source, "320x240", 0.2, "mpeg4"));
  // Frame 0 fills the whole buffer it is offered and is abandoned; picture 1 fails.
  FakeNvEncFrame abandoned = FakeNvEnc_DefaultFrame(0);
  abandoned.bytes.assign(8 << 20, 0x5A);
  abandoned.abandoned = true;
  Transcoder t;
  TranscoderParams p = t.Defaults();
  p.container = 1;
  const int jobs = Scaled(100, 30);
  const int warmUp = 20;
  int64_t heapAfterWarmUp = 0, heapAtTheEnd = 0;
  for (int job = 0; job < jobs; ++job) {
    FakeNvEnc_Reset();
    FakeNvEnc_ScriptEncode(0, {abandoned});
    FakeNvEnc_FailCall("NVEncodeFrame", 1);
    t.Prepare(source, dir.File("out.mkv"), p);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    ASSERT_EQ(end.status, 6);
    // Both counts at the same point of a job's cycle, with the double's script in place.
    if (job + 1 == warmUp) heapAfterWarmUp = HeapBytesInUse();
    if (job + 1 == jobs) heapAtTheEnd = HeapBytesInUse();
  }
  FakeNvEnc_Reset();
  // A record kept per job would be 150 KB, 12 MB over the 80 jobs after the warm-up; the
  // count is exact enough (a few KB either way) for a bound well below that. The
  // sanitizers have allocators of their own, so only their reports count there.
  if (!kSanitized) {
    const int64_t growth = heapAtTheEnd - heapAfterWarmUp;
    std::printf("heap growth after the warm-up: %lld KiB\n", static_cast<long long>(growth / 1024));
    EXPECT_LT(growth, 4 << 20);
  }
}

}  // namespace
