// Many failing jobs on one object, each leaving a frame that the library began and never
// ended: memory stays flat, since no encoded-frame record stays out of the pool.
#include <gtest/gtest.h>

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
  const int jobs = Scaled(300, 30);
  const int warmUp = 20;
  int64_t residentAfterWarmUp = 0;
  for (int job = 0; job < jobs; ++job) {
    FakeNvEnc_Reset();
    FakeNvEnc_ScriptEncode(0, {abandoned});
    FakeNvEnc_FailCall("NVEncodeFrame", 1);
    t.Prepare(source, dir.File("out.mkv"), p);
    const JobEnd end = RunToEnd(t);
    ASSERT_TRUE(end.finished);
    ASSERT_EQ(end.status, 6);
    if (job + 1 == warmUp) residentAfterWarmUp = ResidentBytes();
  }
  FakeNvEnc_Reset();
  // A record kept per job would be 150 KB, 42 MB over the jobs after the warm-up; the
  // sanitizers keep freed memory for a while, so only their reports count there.
  if (!kSanitized) {
    EXPECT_LT(ResidentBytes() - residentAfterWarmUp, 12 << 20);
  }
}

}  // namespace
