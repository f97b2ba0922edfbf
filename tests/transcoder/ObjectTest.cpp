// The transcoder object without a job: paths, lifecycle messages and the exports' wiring.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fakes/FakeNvEnc.h"
#include "common/TestSupport.h"
#include "transcoder/Vandrel.h"

using testing_support::LogCapture;

namespace {

TEST(VandrelObject, NewObjectIsIdleWithEmptyPaths) {
  FakeNvEnc_Reset();
  CVandrel vandrel;
  double progress = -1;
  vandrel.GetProgress(&progress);
  EXPECT_EQ(progress, 0.0);
  EXPECT_EQ(vandrel.GetStatus(), 0);
  EXPECT_TRUE(vandrel.IsFinished());
  EXPECT_EQ(vandrel.InputPath(), "");
  EXPECT_EQ(vandrel.OutputPath(), "");
}

TEST(VandrelObject, PathsAreStoredAsUtf8OrEmpty) {
  CVandrel vandrel;
  // "/tmp/Grüße €𝄞.mkv" with a surrogate pair for U+1D11E.
  const char16_t wide[] = u"/tmp/Gr\u00fc\u00dfe \u20ac\U0001D11E.mkv";
  vandrel.SetInputFile(wide);
  EXPECT_EQ(vandrel.InputPath(), "/tmp/Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\xf0\x9d\x84\x9e.mkv");
  vandrel.SetOutputFile(u"out.mp4");
  EXPECT_EQ(vandrel.OutputPath(), "out.mp4");

  vandrel.SetInputFile(nullptr);
  EXPECT_EQ(vandrel.InputPath(), "");

  const char16_t unpaired[] = {u'a', char16_t(0xD800), u'b', 0};
  vandrel.SetOutputFile(unpaired);
  EXPECT_EQ(vandrel.OutputPath(), "");

  // 1023 bytes and the terminating zero fit; one byte more does not, and is stored empty.
  const std::u16string fits(kMaxPathBytes - 1, u'x');
  vandrel.SetInputFile(fits.c_str());
  EXPECT_EQ(vandrel.InputPath(), std::string(kMaxPathBytes - 1, 'x'));
  const std::u16string tooLong(kMaxPathBytes, u'x');
  vandrel.SetInputFile(tooLong.c_str());
  EXPECT_EQ(vandrel.InputPath(), "");
  // A two-byte character that would cross the limit makes the whole path too long.
  const std::u16string crossing = std::u16string(kMaxPathBytes - 2, u'x') + u"\u00e9";
  vandrel.SetOutputFile(crossing.c_str());
  EXPECT_EQ(vandrel.OutputPath(), "");
}

TEST(VandrelObject, LifecycleMessages) {
  FakeNvEnc_Reset();
  LogCapture log;
  IVideoTranscoder* transcoder = nullptr;
  ASSERT_TRUE(CreateVandrel(&transcoder));
  ASSERT_NE(transcoder, nullptr);
  FreeVandrel(transcoder);
  FreeVandrel(nullptr);
  std::vector<std::string> trace;
  for (const auto& m : log.Messages()) {
    if (m.tag != "NVTRN") continue;
    EXPECT_EQ(m.level, 7) << m.text;
    EXPECT_EQ(m.file, "VideoTranscoder");
    trace.push_back(m.text);
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"CVandrel constructed", "<FreeVandrel>", "~CVandrel",
                                             "<FreeVandrel>"}));
}

// The adapter query of the exports goes to the object's encoder; the adapter cases
// themselves belong to the encoder's tests.
TEST(VandrelExports, AdapterQueriesReachTheEncoder) {
  FakeNvEnc_Reset();
  EXPECT_TRUE(IsCUDAAvailable());
  CUDAInfo info;
  std::memset(&info, 0x5A, sizeof info);
  const CUDAInfo untouched = info;
  EXPECT_FALSE(GetCUDAInfo(nullptr, &info));
  EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);

  FakeNvEnc_SetAdapters({FakeNvEnc_Adapter(0, "Adapter A", 2, 1, 1500000, 4, 1u << 30),
                         FakeNvEnc_Adapter(1, "Adapter B", 3, 5, 1000000, 8, 1u << 30)});
  IVideoTranscoder* transcoder = nullptr;
  ASSERT_TRUE(CreateVandrel(&transcoder));
  ASSERT_TRUE(GetCUDAInfo(transcoder, &info));
  EXPECT_STREQ(info.name, "Adapter B");
  EXPECT_EQ(info.score, 8u * 1000000u * 256u * 2u);
  FreeVandrel(transcoder);

  FakeNvEnc_FailCall("NVGetHWEncodeCaps");
  EXPECT_FALSE(IsCUDAAvailable());
}

}  // namespace
