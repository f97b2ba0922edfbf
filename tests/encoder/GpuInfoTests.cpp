// GetGPUInfo against adapters that the encoder double reports.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeEncoderTest.h"

using encoder_test::EncoderRecords;
using encoder_test::FakeEncoderTest;
using testing_support::LogCapture;

namespace {

constexpr uint32_t kGiB = 1u << 30;

// One row of the table: the adapters and the script set up the double, and the remaining fields
// are what GetGPUInfo must return, write and log. The script is a plain function pointer, so a
// row's lambda cannot capture anything.
struct GpuCase {
  const char* name;
  std::vector<GpuAttributes> adapters;
  void (*script)();
  bool result;
  uint32_t score;
  const char* reported;  // what the name area holds afterwards ("host": untouched)
  std::vector<std::string> messages;
};

// FakeEncoderTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class GpuInfo : public FakeEncoderTest, public ::testing::WithParamInterface<GpuCase> {};

TEST_P(GpuInfo, DescribesEveryAdapterAndReportsTheFastest) {
  const auto& c = GetParam();
  FakeNvEnc_SetAdapters(c.adapters);
  c.script();
  CVideoEncoder encoder;
  // Name and score share one block, the score in the four bytes after the name's 256. Because of
  // the x fill an unwritten score would read as 0x78787878, so the rows that expect 0 also check
  // that the call stores it, even when it returns false.
  char area[260];
  std::memset(area, 'x', sizeof area);
  std::strcpy(area, "host");
  LogCapture capture;
  EXPECT_EQ(encoder.GetGPUInfo(area, reinterpret_cast<uint32_t*>(area + 256)), c.result);
  uint32_t score = 0;
  std::memcpy(&score, area + 256, sizeof score);
  EXPECT_EQ(score, c.score);
  EXPECT_STREQ(area, c.reported);
  EXPECT_EQ(EncoderRecords(capture), c.messages);
}

const GpuAttributes kPlain =
    FakeNvEnc_Adapter(0, "Plain", 3, 0, 1000000, 8, kGiB);  // 192 cores per MP

// The expected score is multiprocessors times clock in kHz times cores per multiprocessor times 2,
// in 32-bit unsigned arithmetic. The two equal adapters each give 4 * 1000000 * 48 * 2 =
// 384000000, and the first keeps its place. For Card A the product 4609536000 exceeds 32 bits, so
// the expected value wraps to 314568704. Its memory is 1536.5 MBytes, logged as 1537.
INSTANTIATE_TEST_SUITE_P(
    Table, GpuInfo,
    ::testing::Values(
        GpuCase{"NoAdapter", {}, [] {}, false, 0, "host",
                {"6:[ 0 CUDA capable GPU(s) found ]"}},
        GpuCase{"CountRefused", {kPlain}, [] { FakeNvEnc_FailGpuQuery(41, false); }, false, 0,
                "host", {"3:NVVE_GET_GPU_COUNT error !", "6:[ 0 CUDA capable GPU(s) found ]"}},
        GpuCase{"AttributesRefused", {kPlain},
                [] { FakeNvEnc_FailGpuQuery(42, false); }, true, 0, "host",
                {"6:[ 1 CUDA capable GPU(s) found ]", "3:NVVE_GET_GPU_ATTRIBUTES error !",
                 "6: GPU Device 0 ( SM 0.0 ) : ", "6: Total Memory : 0 MBytes",
                 "6: GPU Clock    : 0 MHz", "6: GPU Processor info: 0 MPs / 0 cores"}},
        GpuCase{"OneAdapter",
                {FakeNvEnc_Adapter(0, "Card A", 3, 0, 1500500, 8, kGiB + kGiB / 2 + (1u << 19))},
                [] {}, true, 8u * 1500500u * 192u * 2u, "Card A",
                {"6:[ 1 CUDA capable GPU(s) found ]", "6: GPU Device 0 ( SM 3.0 ) : Card A",
                 "6: Total Memory : 1537 MBytes", "6: GPU Clock    : 1500.5 MHz",
                 "6: GPU Processor info: 8 MPs / 1536 cores"}},
        GpuCase{"EqualScoresKeepTheFirst",
                {FakeNvEnc_Adapter(0, "First", 2, 1, 1000000, 4, kGiB),
                 FakeNvEnc_Adapter(1, "Second", 2, 1, 1000000, 4, kGiB)},
                [] {}, true, 4u * 1000000u * 48u * 2u, "First",
                {"6:[ 2 CUDA capable GPU(s) found ]", "6: GPU Device 0 ( SM 2.1 ) : First",
                 "6: Total Memory : 1024 MBytes", "6: GPU Clock    : 1000 MHz",
                 "6: GPU Processor info: 4 MPs / 192 cores", "6: GPU Device 1 ( SM 2.1 ) : Second",
                 "6: Total Memory : 1024 MBytes", "6: GPU Clock    : 1000 MHz",
                 "6: GPU Processor info: 4 MPs / 192 cores"}},
        // SM 3.5 is not listed: it counts 256 cores per multiprocessor and beats SM 3.0.
        GpuCase{"UnlistedVersionCounts256",
                {FakeNvEnc_Adapter(0, "Kepler GK104", 3, 0, 1000000, 8, kGiB),
                 FakeNvEnc_Adapter(1, "Kepler GK110", 3, 5, 1000000, 8, kGiB)},
                [] {}, true, 8u * 1000000u * 256u * 2u, "Kepler GK110",
                {"6:[ 2 CUDA capable GPU(s) found ]",
                 "6: GPU Device 0 ( SM 3.0 ) : Kepler GK104", "6: Total Memory : 1024 MBytes",
                 "6: GPU Clock    : 1000 MHz", "6: GPU Processor info: 8 MPs / 1536 cores",
                 "6: GPU Device 1 ( SM 3.5 ) : Kepler GK110", "6: Total Memory : 1024 MBytes",
                 "6: GPU Clock    : 1000 MHz", "6: GPU Processor info: 8 MPs / 2048 cores"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeEncoderTest, FullLengthNameIsCutTo255Characters) {
  GpuAttributes adapter = FakeNvEnc_Adapter(0, "", 3, 0, 1000000, 8, kGiB);
  std::memset(adapter.name, 'N', sizeof adapter.name);  // 256 bytes, no terminating zero
  FakeNvEnc_SetAdapters({adapter});
  CVideoEncoder encoder;
  char name[256];
  // With no zero byte in the buffer beforehand, the terminator that the string comparison relies
  // on has to come from the call.
  std::memset(name, 'x', sizeof name);
  uint32_t score = 0;
  LogCapture capture;
  ASSERT_TRUE(encoder.GetGPUInfo(name, &score));
  EXPECT_EQ(std::string(name), std::string(255, 'N'));
  // The log line keeps all 256 characters; only the caller's copy gives one up for its terminator.
  EXPECT_TRUE(capture.Contains(" GPU Device 0 ( SM 3.0 ) : " + std::string(256, 'N')));
}

}  // namespace
