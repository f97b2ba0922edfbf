// Pictures handed to the library's encode thread: the caller's memory is free again when
// NVEncodeFrame returns, failures on the thread come back through later calls, and no
// callback runs once the stream is ended, closed or reopened.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "NvEncHarness.h"

namespace nvenc_test {
namespace {

// Large enough for several x264 frame threads, so that the library encodes on its thread.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 24;

// One buffer for every picture, overwritten with the next picture (and scribbled over in
// between) as soon as each call returns: the encoded pictures must still be the ones
// handed in, in their order.
TEST(NvEncThread, CallerMayReuseThePictureMemoryAtOnce) {
  const std::vector<Picture> pictures = MakeNumberedPictures(kWidth, kHeight, kFrames);
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 3), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const int pitch = TightPitch(NV_SURFACE_IYUV, kWidth);
  std::vector<uint8_t> buffer;
  for (int i = 0; i < kFrames; ++i) {
    buffer = ToSurface(pictures[static_cast<size_t>(i)], NV_SURFACE_IYUV, pitch);
    ASSERT_EQ(encoder.EncodeRaw(buffer.data(), kWidth, kHeight, NV_SURFACE_IYUV, pitch,
                                i + 1 == kFrames),
              0);
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  }
  const auto decoded = Decode(encoder.recorder.frames);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
  for (const auto& d : decoded) EXPECT_EQ(PictureIndex(d.picture), d.pts);
  // Delivered on the library's thread, one for the whole stream.
  EXPECT_EQ(encoder.recorder.threads.size(), 1u);
  EXPECT_EQ(encoder.recorder.threads.count(std::this_thread::get_id()), 0u);
}

// A picture too small for more than one x264 thread is encoded and delivered inside
// NVEncodeFrame, on the caller's thread.
TEST(NvEncThread, SingleThreadedEncoderDeliversOnTheCallingThread) {
  constexpr int kSmall = 32;
  TestEncoder encoder;
  ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 1), 0);
  ASSERT_EQ(encoder.Open(kSmall, kSmall), 0);
  const std::vector<Picture> pictures = MakeNumberedPictures(kSmall, kSmall, 4);
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_EQ(encoder.Encode(pictures[i], NV_SURFACE_IYUV, 0, i + 1 == pictures.size()), 0);
  }
  ASSERT_EQ(encoder.recorder.frames.size(), pictures.size());
  EXPECT_EQ(encoder.recorder.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Frames that do not fit the caller's buffer fail on the encode thread; the last picture
// reports it even when earlier calls returned before those frames came out.
TEST(NvEncThread, FailureOnTheThreadReachesTheLastCall) {
  TestEncoder encoder;
  encoder.recorder.capacity = 64;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, kFrames);
  for (int i = 0; i + 1 < kFrames; ++i)
    encoder.Encode(pictures[static_cast<size_t>(i)], NV_SURFACE_IYUV, 0, false);
  EXPECT_LT(encoder.Encode(pictures.back(), NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_TRUE(encoder.recorder.frames.empty());
  EXPECT_TRUE(encoder.recorder.GuardIntact());
  // Every frame was offered (begin, acquire) and none written.
  std::string expected;
  for (int i = 0; i < kFrames; ++i) expected += "BA";
  EXPECT_EQ(encoder.recorder.events, expected);
}

// A bad picture is still refused by the call that hands it in.
TEST(NvEncThread, BadPictureIsRefusedAtOnce) {
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, 2);
  const std::vector<uint8_t> bytes = ToSurface(pictures[0], NV_SURFACE_IYUV, kWidth);
  EXPECT_LT(encoder.EncodeRaw(bytes.data(), kWidth, kHeight, NV_SURFACE_IYUV, kWidth - 2, false),
            0);
  EXPECT_LT(encoder.EncodeRaw(bytes.data(), kWidth, kHeight, 7, kWidth, false), 0);
  EXPECT_LT(encoder.EncodeRaw(nullptr, kWidth, kHeight, NV_SURFACE_IYUV, kWidth, false), 0);
  EXPECT_EQ(encoder.Encode(pictures[1], NV_SURFACE_IYUV, 0, true), 0);
  ASSERT_EQ(encoder.recorder.frames.size(), 1u);
  EXPECT_EQ(encoder.recorder.frames[0].number, 3);  // the refused pictures took 0 .. 2
}

// Closing or reopening in the middle of a stream stops the thread: no callback comes
// afterwards, and the new stream's frames start again at 0, whole.
TEST(NvEncThread, DestroyAndReopenMidStreamStopTheDelivery) {
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, kFrames);
  {
    TestEncoder encoder;
    ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
    for (const Picture& p : pictures) ASSERT_EQ(encoder.Encode(p, NV_SURFACE_IYUV, 0, false), 0);
    ASSERT_EQ(NVCreateHWEncoder(encoder.handle()), 0);
    const size_t before = encoder.recorder.frames.size();
    EXPECT_EQ(encoder.recorder.events.size(), 4 * before);  // only whole frames
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(encoder.Encode(pictures[static_cast<size_t>(i)], NV_SURFACE_IYUV, 0, i == 4), 0);
    ASSERT_EQ(encoder.recorder.frames.size(), before + 5);
    std::set<int32_t> numbers;
    for (size_t i = before; i < before + 5; ++i) numbers.insert(encoder.recorder.frames[i].number);
    EXPECT_EQ(numbers, (std::set<int32_t>{0, 1, 2, 3, 4}));
  }
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  for (const Picture& p : pictures) ASSERT_EQ(encoder.Encode(p, NV_SURFACE_IYUV, 0, false), 0);
  ASSERT_EQ(NVDestroyEncoder(encoder.handle()), 0);
  const std::string events = encoder.recorder.events;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(encoder.recorder.events, events);
  EXPECT_EQ(events.size() % 4, 0u);
}

// Several handles encode at once on their own threads, each stream whole.
TEST(NvEncThread, HandlesOnSeveralThreadsStayApart) {
  const std::vector<Picture> pictures = MakeNumberedPictures(kWidth, kHeight, kFrames);
  std::vector<std::vector<DeliveredFrame>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&pictures, &result] {
      TestEncoder encoder;
      if (encoder.Open(kWidth, kHeight) == 0 && encoder.EncodeAll(pictures))
        result = encoder.recorder.frames;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    const auto decoded = Decode(result);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
    for (const auto& d : decoded) EXPECT_EQ(PictureIndex(d.picture), d.pts);
  }
}

}  // namespace
}  // namespace nvenc_test
