// Pictures through the library's picture pipeline, seen from the C interface: the caller's
// memory is free again when NVEncodeFrame returns, failures on the pipeline's threads come
// back through the next call and the last one, misuse is refused instead of waiting, and no
// callback runs once the stream is ended, closed or reopened.
#include <gtest/gtest.h>

#include <atomic>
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
// handed in, in their order. Small pictures (one x264 frame thread) as well as larger ones
// are encoded and delivered on one thread of the library, not the caller's.
TEST(NvEncThread, CallerMayReuseThePictureMemoryAtOnce) {
  for (const int width : {kWidth, 32}) {
    const int height = width * kHeight / kWidth;
    SCOPED_TRACE(width);
    const std::vector<Picture> pictures = MakeNumberedPictures(width, height, kFrames);
    TestEncoder encoder;
    ASSERT_EQ(encoder.Set(NVVE_P_INTERVAL, 3), 0);
    ASSERT_EQ(encoder.Open(width, height), 0);
    const int pitch = TightPitch(NV_SURFACE_IYUV, width);
    std::vector<uint8_t> buffer;
    for (int i = 0; i < kFrames; ++i) {
      buffer = ToSurface(pictures[static_cast<size_t>(i)], NV_SURFACE_IYUV, pitch);
      ASSERT_EQ(encoder.EncodeRaw(buffer.data(), width, height, NV_SURFACE_IYUV, pitch,
                                  i + 1 == kFrames),
                0);
      std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    }
    const auto decoded = Decode(encoder.recorder.frames);
    ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
    for (const auto& d : decoded) EXPECT_EQ(PictureIndex(d.picture), d.pts);
    EXPECT_EQ(encoder.recorder.threads.size(), 1u);
    EXPECT_EQ(encoder.recorder.threads.count(std::this_thread::get_id()), 0u);
  }
}

// One frame offered no room: the first call after the library has met it returns -1 (once),
// the frames after it are still delivered, and the last call reports it again.
TEST(NvEncThread, RefusedFrameReachesTheNextCallAndTheLast) {
  constexpr int kLong = 60;  // enough for libx264 to deliver frames well before the end
  TestEncoder encoder;
  encoder.recorder.refuseFrame = 0;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, kLong);
  int failedCalls = 0;
  for (int i = 0; i + 1 < kLong; ++i) {
    // A frame begun after the refused one: the refusal is in.
    const bool refusalIn = encoder.recorder.begun.load() >= 2;
    const bool reported = failedCalls > 0;
    const int32_t result =
        encoder.Encode(pictures[static_cast<size_t>(i)], NV_SURFACE_IYUV, 0, false);
    if (result != 0) ++failedCalls;
    if (refusalIn && !reported) {
      EXPECT_NE(result, 0) << i;
    }
  }
  EXPECT_EQ(failedCalls, 1);
  EXPECT_LT(encoder.Encode(pictures.back(), NV_SURFACE_IYUV, 0, true), 0);
  ASSERT_EQ(encoder.recorder.frames.size(), static_cast<size_t>(kLong - 1));
  std::set<int32_t> numbers;
  for (const auto& f : encoder.recorder.frames) numbers.insert(f.number);
  EXPECT_EQ(numbers.count(0), 0u);
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kLong - 1));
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

// Calls out of order return -1 at once instead of waiting: a picture before the encoder
// is open, and one after the last picture (until the next NVCreateHWEncoder).
TEST(NvEncThread, MisuseIsRefusedInsteadOfWaiting) {
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, 3);
  TestEncoder encoder;
  EXPECT_LT(encoder.Encode(pictures[0], NV_SURFACE_IYUV, 0, false), 0);
  EXPECT_LT(encoder.Encode(pictures[0], NV_SURFACE_IYUV, 0, true), 0);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  ASSERT_EQ(encoder.Encode(pictures[0], NV_SURFACE_IYUV, 0, true), 0);
  const std::string events = encoder.recorder.events;
  EXPECT_LT(encoder.Encode(pictures[1], NV_SURFACE_IYUV, 0, false), 0);
  EXPECT_LT(encoder.Encode(pictures[2], NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_EQ(encoder.recorder.events, events);
  ASSERT_EQ(NVCreateHWEncoder(encoder.handle()), 0);
  EXPECT_EQ(encoder.Encode(pictures[1], NV_SURFACE_IYUV, 0, true), 0);
  EXPECT_EQ(encoder.recorder.frames.size(), 2u);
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

// A destroyed handle stays refused while new sessions come and go (their memory is the
// destroyed one's, most of the time), and no new session gets its number.
TEST(NvEncHandles, DestroyedHandleIsNeverAnotherSession) {
  std::set<NVEncoder> seen;
  for (int round = 0; round < 20; ++round) {
    NVEncoder stale = nullptr;
    ASSERT_EQ(NVCreateEncoder(&stale), 0);
    ASSERT_EQ(NVDestroyEncoder(stale), 0);
    EXPECT_TRUE(seen.insert(stale).second);
    NVEncoder fresh = nullptr;
    ASSERT_EQ(NVCreateEncoder(&fresh), 0);
    EXPECT_TRUE(seen.insert(fresh).second);
    EXPECT_EQ(NVSetCodec(stale, NV_CODEC_H264), -1);
    int32_t value = 0;
    EXPECT_EQ(NVGetParamValue(stale, NVVE_IDR_PERIOD, &value), -1);
    EXPECT_EQ(NVDestroyEncoder(stale), -1);
    EXPECT_EQ(NVSetCodec(fresh, NV_CODEC_H264), 0);  // the stale calls left it alone
    EXPECT_EQ(NVDestroyEncoder(fresh), 0);
  }
}

// A callback that destroys its own handle: at the end of every frame, on the library's
// thread. The destroy is refused there, the stream goes on to its end, whole, and the
// handle is destroyed afterwards as usual.
struct SelfDestroyingCallbacks {
  CallbackRecorder recorder;
  NVEncoder handle = nullptr;
  std::atomic<int> refused{0};
  std::atomic<int> destroyed{0};

  static EncoderCallbacks Callbacks() {
    static const EncoderCallbacks recording = CallbackRecorder::Callbacks();
    EncoderCallbacks callbacks{};
    callbacks.OnAcquireBitstream = [](int32_t* capacity, void* user) {
      return recording.OnAcquireBitstream(capacity, &Self(user).recorder);
    };
    callbacks.OnReleaseBitstream = [](int32_t count, unsigned char* data, void* user) {
      recording.OnReleaseBitstream(count, data, &Self(user).recorder);
    };
    callbacks.OnBeginFrame = [](const FrameInfo* info, void* user) {
      recording.OnBeginFrame(info, &Self(user).recorder);
    };
    callbacks.OnEndFrame = [](const FrameInfo* info, void* user) {
      SelfDestroyingCallbacks& self = Self(user);
      recording.OnEndFrame(info, &self.recorder);
      ++(NVDestroyEncoder(self.handle) == 0 ? self.destroyed : self.refused);
    };
    return callbacks;
  }
  static SelfDestroyingCallbacks& Self(void* user) {
    return *static_cast<SelfDestroyingCallbacks*>(user);
  }
};

TEST(NvEncHandles, DestroyFromItsOwnCallbackIsRefused) {
  const std::vector<Picture> pictures = MakeNumberedPictures(kWidth, kHeight, kFrames);
  TestEncoder encoder;
  SelfDestroyingCallbacks callbacks;
  callbacks.handle = encoder.handle();
  NVRegisterCB(encoder.handle(), SelfDestroyingCallbacks::Callbacks(), &callbacks);
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  EXPECT_TRUE(encoder.EncodeAll(pictures));
  EXPECT_EQ(callbacks.destroyed.load(), 0);
  EXPECT_EQ(callbacks.refused.load(), kFrames);
  const auto decoded = Decode(callbacks.recorder.frames);
  ASSERT_EQ(decoded.size(), static_cast<size_t>(kFrames));
  for (const auto& d : decoded) EXPECT_EQ(PictureIndex(d.picture), d.pts);
  EXPECT_EQ(NVDestroyEncoder(encoder.handle()), 0);
}

// One thread pushes pictures while another destroys the handle under it, once frames are
// coming out (so the pusher is in the middle of its stream, often inside a call). The
// destroy succeeds, the pusher's next call fails, and no callback comes after the destroy.
TEST(NvEncHandles, DestroyFromAnotherThreadWhilePicturesArePushed) {
  constexpr int kMostPictures = 100000;  // a bound for a destroy that would not take
  const std::vector<Picture> pictures = MakePattern(kWidth, kHeight, kFrames);
  TestEncoder encoder;
  ASSERT_EQ(encoder.Open(kWidth, kHeight), 0);
  std::atomic<int> pushed{0};
  std::atomic<bool> refused{false};
  std::thread pusher([&] {
    for (int i = 0; i < kMostPictures; ++i) {
      if (encoder.Encode(pictures[static_cast<size_t>(i % kFrames)], NV_SURFACE_IYUV, 0, false) !=
          0) {
        refused = true;
        return;
      }
      ++pushed;
    }
  });
  while (encoder.recorder.begun.load() < 3) std::this_thread::yield();
  const int32_t destroyed = NVDestroyEncoder(encoder.handle());
  const int begunAtDestroy = encoder.recorder.begun.load();
  pusher.join();
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(refused.load());
  EXPECT_LT(pushed.load(), kMostPictures);
  EXPECT_EQ(encoder.recorder.begun.load(), begunAtDestroy);
  EXPECT_EQ(encoder.recorder.events.size() % 4, 0u);  // only whole frames
}

}  // namespace
}  // namespace nvenc_test
