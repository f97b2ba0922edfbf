// The buffer with the library's callbacks on one thread, the writer on another and the
// host's finished query on a third, as in a job whose library delivers on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "encoder/FrameBuffer.h"

namespace {

constexpr int32_t kFrames = 3000;
constexpr int32_t kCapacity = 256;

// Frame n's bytes: n in its first four bytes, then n's low byte, over a size that varies.
std::vector<uint8_t> Payload(int32_t n) {
  std::vector<uint8_t> bytes(static_cast<size_t>(4 + n % 200), static_cast<uint8_t>(n));
  std::memcpy(bytes.data(), &n, sizeof(n));
  return bytes;
}

void Library(EncoderCallbackContext& context) {
  for (int32_t n = 0; n < kFrames; ++n) {
    FrameInfo info{n, n % 30 == 0 ? 1 : 2};
    OnBeginFrame(&info, &context);
    int32_t capacity = 0;
    unsigned char* buffer = OnAcquireBitstream(&capacity, &context);
    const std::vector<uint8_t> bytes = Payload(n);
    std::memcpy(buffer, bytes.data(), bytes.size());
    OnReleaseBitstream(static_cast<int32_t>(bytes.size()), buffer, &context);
    OnEndFrame(&info, &context);
    if (n % 64 == 0) std::this_thread::yield();
  }
}

TEST(FrameBufferConcurrency, CallbacksOnALibraryThreadRaceTheWriterWithoutLossOrMixUp) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = kCapacity;
  std::atomic<bool> done{false};
  std::atomic<int32_t> badCounts{0};
  std::thread host([&] {
    while (!done.load()) {
      const int32_t count = context.frames.FilledCount();
      if (count < 0 || count > kFrames) ++badCounts;
    }
  });
  std::thread library([&] { Library(context); });

  int32_t expected = 0;
  while (expected < kFrames) {
    EncodedFrame* frame = context.frames.PeekOldest();
    if (!frame) {
      std::this_thread::yield();
      continue;
    }
    // Read outside the lock, as the writer does.
    ASSERT_EQ(frame->frameNumber, static_cast<uint32_t>(expected));
    ASSERT_EQ(frame->pictureType, expected % 30 == 0 ? 1 : 2);
    const std::vector<uint8_t> bytes = Payload(expected);
    ASSERT_EQ(frame->size, static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(std::memcmp(frame->data, bytes.data(), bytes.size()), 0);
    context.frames.ReleaseOldest();
    ++expected;
  }
  library.join();
  done = true;
  host.join();
  EXPECT_EQ(badCounts.load(), 0);
  EXPECT_EQ(context.frames.FilledCount(), 0);
  EXPECT_EQ(context.frames.PeekOldest(), nullptr);
}

}  // namespace
