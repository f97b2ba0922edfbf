// Checks of the encoder library double, as far as the other suites rely on it, and of the
// program's binding finding it when a test links it.
#include <gtest/gtest.h>

#include <thread>

#include "FakeNvEnc.h"
#include "support/NvEncLibrary.h"

namespace {

// Collects what the callbacks receive, the way the program's frame buffer would.
struct Collector {
  // Callback names in order of arrival, across all frames.
  std::vector<std::string> events;
  std::vector<FrameInfo> ends;
  std::vector<std::vector<uint8_t>> frames;
  // Counts as reported on release, which may be larger than the bytes kept in frames.
  std::vector<int32_t> sizes;
  std::vector<std::thread::id> threads;
  // Reused for every frame, so the release callback copies its contents. The 25-byte default IDR
  // slice is cut to these 16 bytes, while the 10-byte P slice fits.
  uint8_t buffer[16] = {};
};

// The lambdas capture nothing and find their Collector through the user pointer registered with
// them.
EncoderCallbacks CollectorCallbacks() {
  EncoderCallbacks callbacks{};
  callbacks.OnBeginFrame = [](const FrameInfo*, void* user) {
    static_cast<Collector*>(user)->events.push_back("begin");
  };
  callbacks.OnAcquireBitstream = [](int32_t* capacity, void* user) -> unsigned char* {
    auto* collector = static_cast<Collector*>(user);
    collector->events.push_back("acquire");
    *capacity = sizeof(collector->buffer);
    return collector->buffer;
  };
  callbacks.OnReleaseBitstream = [](int32_t count, unsigned char* data, void* user) {
    auto* collector = static_cast<Collector*>(user);
    collector->events.push_back("release");
    collector->sizes.push_back(count);
    // The count can exceed the buffer or be negative: 1000 keeps 16 bytes and -1 keeps none.
    // Without the clamp the copy below would read past the buffer.
    const size_t kept = std::min<size_t>(sizeof(collector->buffer), count > 0 ? count : 0);
    collector->frames.emplace_back(data, data + kept);
  };
  callbacks.OnEndFrame = [](const FrameInfo* info, void* user) {
    auto* collector = static_cast<Collector*>(user);
    collector->events.push_back("end");
    collector->ends.push_back(*info);
    collector->threads.push_back(std::this_thread::get_id());
  };
  return callbacks;
}

class FakeNvEncTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so that failures, scripts and delivery settings of an earlier test cannot
    // affect the calls that follow.
    FakeNvEnc_Reset();
    api = GetNvEncFunctions();
    ASSERT_NE(api, nullptr);
    ASSERT_EQ(api->NVCreateEncoder(&handle), 0);
    ASSERT_EQ(api->NVSetCodec(handle, NV_CODEC_H264), 0);
    api->NVRegisterCB(handle, CollectorCallbacks(), &collector);
    ASSERT_EQ(api->NVCreateHWEncoder(handle), 0);
  }
  void TearDown() override {
    // A failed assertion in SetUp can leave the handle null, and possibly api as well; TearDown
    // still runs then.
    if (handle) api->NVDestroyEncoder(handle);
  }
  int32_t Encode(bool last = false) {
    EncodeFrameParams params{};
    params.width = 4;
    // A 4x2 NV12 picture with pitch 4 takes 8 bytes of luma and 4 of chroma, which is the 12 bytes
    // of picture.
    params.height = 2;
    params.pitch = 4;
    params.surfaceFormat = NV_SURFACE_NV12;
    params.lastFrame = last ? 1 : 0;
    params.picture = picture;
    return api->NVEncodeFrame(handle, &params, 0, nullptr);
  }

  const NvEncFunctions* api = nullptr;
  NVEncoder handle = nullptr;
  // Registered by address as the user pointer. It outlives the handle because TearDown destroys
  // that before the fixture's members go.
  Collector collector;
  uint8_t picture[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
};

TEST(FakeNvEncBinding, ProgramBindingReachesTheLinkedDouble) {
  FakeNvEnc_Reset();
  const NvEncFunctions* api = GetNvEncFunctions();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api, GetNvEncFunctions());
  // Equal addresses show that the binding resolved to the function linked into this test, not to a
  // copy in some other library.
  EXPECT_EQ(api->NVGetHWEncodeCaps, &NVGetHWEncodeCaps);
  EXPECT_EQ(api->NVGetHWEncodeCaps(), 0);
  // The count starts here, so the call above does not use up the one success: the next call
  // passes, the second returns 7 and the third passes again.
  FakeNvEnc_FailCall("NVGetHWEncodeCaps", 1, 7, 1);
  EXPECT_EQ(api->NVGetHWEncodeCaps(), 0);
  EXPECT_EQ(api->NVGetHWEncodeCaps(), 7);
  EXPECT_EQ(api->NVGetHWEncodeCaps(), 0);
  // One call before the failure was set and three after it; the failed one is logged too.
  EXPECT_EQ(FakeNvEnc_CallsTo("NVGetHWEncodeCaps").size(), 4u);
}

TEST_F(FakeNvEncTest, DefaultFramesComeInCallbackOrderWithCountedNumbers) {
  // Off after a reset; the comparison with the picture's bytes below depends on it.
  FakeNvEnc_RecordPictures(true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Encode(i == 2), 0);
  ASSERT_EQ(collector.ends.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(collector.events.begin(), collector.events.begin() + 4)),
            (std::vector<std::string>{"begin", "acquire", "release", "end"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(collector.ends[i].frameNumber, i);
    EXPECT_EQ(collector.ends[i].pictureType, i == 0 ? 1 : 2);
    // Guards the reads of bytes 3 and 4, the end of the start code and the NAL header, whose low
    // five bits are the unit's type.
    ASSERT_GE(collector.frames[i].size(), 5u);
    EXPECT_EQ(collector.frames[i][3], 1);
    EXPECT_EQ(collector.frames[i][4] & 0x1f, i == 0 ? 5 : 1);  // IDR, then non-IDR slices
  }
  auto encodes = FakeNvEnc_CallsTo("NVEncodeFrame");
  ASSERT_EQ(encodes.size(), 3u);
  EXPECT_EQ(encodes[2].frame.lastFrame, 1);
  EXPECT_EQ(encodes[0].picture, std::vector<uint8_t>(picture, picture + 12));
  // A fresh hardware encoder counts from 0 again.
  ASSERT_EQ(api->NVCreateHWEncoder(handle), 0);
  ASSERT_EQ(Encode(), 0);
  EXPECT_EQ(collector.ends.back().frameNumber, 0);
}

TEST_F(FakeNvEncTest, ScriptedFramesWithOversizedCountAndHeldBackPicture) {
  FakeNvEnc_ScriptEncode(0, {});
  // One picture yields two frames here. The first reports its 3 written bytes because of the -1;
  // the second has 40 bytes but claims 1000.
  FakeNvEnc_ScriptEncode(1, {{7, 3, {1, 2, 3}, -1}, {4, 1, std::vector<uint8_t>(40, 9), 1000}});
  ASSERT_EQ(Encode(), 0);
  EXPECT_TRUE(collector.ends.empty());
  ASSERT_EQ(Encode(), 0);
  ASSERT_EQ(collector.ends.size(), 2u);
  EXPECT_EQ(collector.ends[0].frameNumber, 7);
  EXPECT_EQ(collector.ends[0].pictureType, 3);
  // These are the claimed sizes; the bytes really written are checked through the delivery records
  // below.
  EXPECT_EQ(collector.sizes, (std::vector<int32_t>{3, 1000}));
  auto delivered = FakeNvEnc_Delivered();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].bytesWritten, 16);  // cut to the capacity offered
  EXPECT_EQ(delivered[1].capacityOffered, 16);
  ASSERT_EQ(Encode(), 0);  // unscripted again: the default frame of picture 2
  EXPECT_EQ(collector.ends.back().frameNumber, 2);
}

TEST_F(FakeNvEncTest, FailuresAndRefusals) {
  // The first two encodes pass and the third fails, and a failed encode must deliver no frame, so
  // ends stays at 2.
  FakeNvEnc_FailCall("NVEncodeFrame", 2);
  EXPECT_EQ(Encode(), 0);
  EXPECT_EQ(Encode(), 0);
  EXPECT_LT(Encode(), 0);
  EXPECT_EQ(collector.ends.size(), 2u);

  FakeNvEnc_RefuseParamValue(NVVE_RC_TYPE, 3);
  int32_t value = 3;
  EXPECT_NE(api->NVSetParamValue(handle, NVVE_RC_TYPE, &value), 0);
  value = 1;
  EXPECT_EQ(api->NVSetParamValue(handle, NVVE_RC_TYPE, &value), 0);
  EXPECT_NE(api->NVSetParamValue(handle, 99, &value), 0);  // unknown id
  NVSize size{320, 240};
  EXPECT_EQ(api->NVSetParamValue(handle, NVVE_IN_SIZE, &size), 0);
  // The refused 3 is listed along with the accepted 1, since calls are logged whatever their
  // result.
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_RC_TYPE), (std::vector<std::vector<int32_t>>{{3}, {1}}));
  EXPECT_EQ(FakeNvEnc_SetValues(NVVE_IN_SIZE), (std::vector<std::vector<int32_t>>{{320, 240}}));
  NVSize read{};
  EXPECT_EQ(api->NVGetParamValue(handle, NVVE_IN_SIZE, &read), 0);
  EXPECT_EQ(read.width, 320);
}

TEST_F(FakeNvEncTest, AdaptersAndParameterSets) {
  FakeNvEnc_SetAdapters({FakeNvEnc_Adapter(0, "A", 2, 1, 1500000, 2, 0),
                         FakeNvEnc_Adapter(1, std::string(300, 'x'), 3, 5, 1, 1, 1)});
  int32_t count = 0;
  EXPECT_EQ(api->NVGetParamValue(handle, NVVE_GET_GPU_COUNT, &count), 0);
  EXPECT_EQ(count, 2);
  GpuAttributes attributes{};
  // The ordinal is an input: it selects which adapter the query describes.
  attributes.ordinal = 1;
  EXPECT_EQ(api->NVGetParamValue(handle, NVVE_GET_GPU_ATTRIBUTES, &attributes), 0);
  // The 300-character name is cut to 255, leaving the last byte of the field for the terminator.
  EXPECT_EQ(std::string(attributes.name), std::string(255, 'x'));
  EXPECT_EQ(attributes.smMinor, 5);

  // With writeFirst false the query fails without filling in the struct, so the name must still be
  // empty.
  FakeNvEnc_FailGpuQuery(NVVE_GET_GPU_ATTRIBUTES, false);
  GpuAttributes untouched{};
  untouched.ordinal = 0;
  EXPECT_NE(api->NVGetParamValue(handle, NVVE_GET_GPU_ATTRIBUTES, &untouched), 0);
  EXPECT_EQ(untouched.name[0], 0);

  unsigned char buffer[256] = {};
  int32_t used = 0;
  EXPECT_EQ(api->NVGetSPSPPS(handle, buffer, 256, &used), 0);
  const auto expected = FakeNvEnc_DefaultSpsPps();
  ASSERT_EQ(used, static_cast<int32_t>(expected.size()));
  // The first two bytes give the SPS length, 23. With its prefix that makes 25 of the 32 bytes
  // used, so something must follow the SPS.
  EXPECT_EQ(buffer[0] * 256 + buffer[1] + 2 < used, true);
  EXPECT_EQ(buffer[2] & 0x1f, 7);  // an SPS first
}

TEST_F(FakeNvEncTest, OwnThreadDeliveryIsCompleteWhenTheLastPictureReturns) {
  // The delay makes a missing wait show: four frames need at least 8 ms, and ends is read straight
  // after the last Encode without FakeNvEnc_WaitDelivered. The call with lastFrame set must itself
  // hold on until all are delivered.
  FakeNvEnc_DeliverOnThread(true, std::chrono::milliseconds(2));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Encode(i == 3), 0);
  ASSERT_EQ(collector.ends.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(collector.ends[i].frameNumber, i);
    // The ids were taken inside the end callback, so they show where the callbacks really ran.
    EXPECT_NE(collector.threads[i], std::this_thread::get_id());
  }
  for (const auto& delivered : FakeNvEnc_Delivered()) EXPECT_TRUE(delivered.onOwnThread);
}

}  // namespace
