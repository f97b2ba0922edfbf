// The encoded-frame buffer and the four callbacks, driven as the encoder library drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "common/TestSupport.h"
#include "encoder/FrameBuffer.h"

// Reuse of a record means that taking it allocates nothing. Its address says little: a
// buffer freed and allocated again at the same size usually comes back at the same place.
// So this program counts the allocations made on a thread while AllocationsOf asks.
namespace {
thread_local long* allocationCount = nullptr;
}  // namespace

// The replacements pair malloc with free; the compiler sees only their own new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocationCount) ++*allocationCount;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

// The allocations `work` makes on this thread.
template <typename Work>
long AllocationsOf(Work&& work) {
  long count = 0;
  allocationCount = &count;
  work();
  allocationCount = nullptr;
  return count;
}

// The rest of a begun frame through the callbacks in the library's order: acquire (then
// the bytes are written into the buffer handed out), release, end.
void Complete(EncoderCallbackContext& context, const FrameInfo& info,
              const std::vector<uint8_t>& bytes) {
  int32_t capacity = -1;
  unsigned char* buffer = OnAcquireBitstream(&capacity, &context);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(capacity, context.bitstreamCapacity);
  if (buffer) std::memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), capacity));
  OnReleaseBitstream(static_cast<int32_t>(bytes.size()), buffer, &context);
  OnEndFrame(&info, &context);
}

// One frame through all four callbacks.
void Deliver(EncoderCallbackContext& context, int32_t number, int32_t type,
             const std::vector<uint8_t>& bytes) {
  FrameInfo info{number, type};
  OnBeginFrame(&info, &context);
  Complete(context, info, bytes);
}

// The same for the only frame in the queue, which it returns.
EncodedFrame* DeliverAlone(EncoderCallbackContext& context, int32_t number, int32_t type,
                           const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(context.frames.FilledCount(), 0);
  Deliver(context, number, type, bytes);
  return context.frames.PeekOldest();
}

// Takes out and checks the oldest queued frame, as the writer does.
void ExpectOldest(CFrameBuffer& frames, int32_t number, const std::vector<uint8_t>& bytes) {
  EncodedFrame* oldest = frames.PeekOldest();
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->frameNumber, static_cast<uint32_t>(number));
  ASSERT_EQ(oldest->size, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(std::vector<uint8_t>(oldest->data, oldest->data + oldest->size), bytes);
  frames.ReleaseOldest();
}

// The library writes every frame into the staging buffer of the job's capacity; the
// record that keeps the frame holds about what was delivered. A paced job keeps using one
// record: beginning a frame allocates nothing, and the pool still holds that one record.
TEST(FrameBuffer, RecordsFollowTheDeliveredSizesAndAPacedJobKeepsUsingOne) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 320 * 240 * 2;
  EncodedFrame* first = DeliverAlone(context, 0, 1, {0, 0, 0, 1, 0x65});
  ASSERT_NE(first, nullptr);
  EXPECT_GE(first->capacity, 5);
  EXPECT_LE(first->capacity, 4096);
  EXPECT_EQ(first->pictureType, 1);
  const int32_t firstCapacity = first->capacity;
  ExpectOldest(context.frames, 0, {0, 0, 0, 1, 0x65});

  for (int32_t n = 1; n < 100; ++n) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(n), static_cast<uint8_t>(n));
    const FrameInfo info{n, 2};
    EXPECT_EQ(AllocationsOf([&] { OnBeginFrame(&info, &context); }), 0) << n;
    Complete(context, info, bytes);
    EXPECT_EQ(context.frames.PeekOldest(), first);
    EXPECT_EQ(first->capacity, firstCapacity);
    EXPECT_EQ(context.frames.FilledCount(), 1);
    ExpectOldest(context.frames, n, bytes);
  }
  EXPECT_EQ(context.frames.RecordCount(), 1);

  // A larger frame regrows that record to about its own size.
  const std::vector<uint8_t> large(40000, 7);
  EXPECT_EQ(DeliverAlone(context, 100, 1, large), first);
  EXPECT_GE(first->capacity, 40000);
  EXPECT_LT(first->capacity, 60000);
  ExpectOldest(context.frames, 100, large);
  EXPECT_EQ(context.frames.RecordCount(), 1);
}

TEST(FrameBuffer, FramesThatBeginAndNeverEndTakeNoRecord) {
  // A library that gives up on a frame after its begin (or after its acquire) never calls
  // its end: hundreds of them leave the pool as it was.
  EncoderCallbackContext context;
  context.bitstreamCapacity = 64 * 1024;
  Deliver(context, 0, 1, {1, 2, 3});
  ExpectOldest(context.frames, 0, {1, 2, 3});
  for (int32_t n = 1; n <= 300; ++n) {
    FrameInfo info{n, 2};
    EXPECT_EQ(AllocationsOf([&] { OnBeginFrame(&info, &context); }), 0) << n;
    int32_t capacity = 0;
    if (n % 2 == 0) OnAcquireBitstream(&capacity, &context);
  }
  EXPECT_EQ(context.frames.FilledCount(), 0);
  Deliver(context, 301, 2, {4, 5});
  ExpectOldest(context.frames, 301, {4, 5});
  EXPECT_EQ(context.frames.RecordCount(), 1);
}

TEST(FrameBuffer, AJobsEndReleasesTheFreeRecordsAndTheStagingBuffer) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 1 << 20;
  for (int32_t n = 0; n < 3; ++n) Deliver(context, n, 2, std::vector<uint8_t>(1000, 1));
  context.frames.ReleaseOldest();
  EXPECT_EQ(context.frames.RecordCount(), 3);
  context.Release();
  EXPECT_EQ(context.stagingCapacity, 0);
  EXPECT_EQ(context.frames.RecordCount(), 2);  // the queued ones stay
  context.frames.DiscardFilled();
  context.Release();
  EXPECT_EQ(context.frames.RecordCount(), 0);
  // The next job starts afresh.
  Deliver(context, 0, 1, {9});
  ExpectOldest(context.frames, 0, {9});
}

TEST(FrameBuffer, TheCapacityHoldsAnyFrameOfTheLargerPictureWithItsHeaders) {
  struct Case {
    int32_t inW, inH, outW, outH;
    int64_t atLeast;
  };
  const Case cases[] = {
      {160, 120, 1920, 1088, 1920LL * 1088 * 2},  // upscaled
      {1920, 1080, 320, 240, 1920LL * 1080 * 2},  // downscaled
      {16, 16, 16, 16, 16 * 16 * 2 + 4096},       // tiny: SEI and parameter sets come on top
      {1, 1, 16, 16, 4096},
      {0, 0, 0, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inW) + "x" + std::to_string(c.inH) + " to " +
                 std::to_string(c.outW) + "x" + std::to_string(c.outH));
    EXPECT_GE(EncodedFrameCapacity(c.inW, c.inH, c.outW, c.outH), c.atLeast);
  }
  EXPECT_EQ(EncodedFrameCapacity(65536, 65536, 16, 16), std::numeric_limits<int32_t>::max());
  EXPECT_GT(EncodedFrameCapacity(-5, 100, 16, 16), 0);
}

// Three records taken while none is free, queued and released in the order a, b, c.
struct ThreeReleased {
  CFrameBuffer frames;
  EncodedFrame* a = nullptr;
  EncodedFrame* b = nullptr;
  EncodedFrame* c = nullptr;
  explicit ThreeReleased(int32_t size) {
    a = frames.GetFreeFrame(size);
    b = frames.GetFreeFrame(size);
    c = frames.GetFreeFrame(size);
    for (EncodedFrame* frame : {a, b, c}) frames.PushFilled(frame);
    for (int i = 0; i < 3; ++i) frames.ReleaseOldest();
  }
};

// A record taken again, of exactly the size asked or larger, keeps its buffer: taking it
// allocates nothing.
TEST(FrameBuffer, TheLastReleasedLargeEnoughRecordIsTakenFirst) {
  ThreeReleased records(100);
  ASSERT_TRUE(records.a != records.b && records.b != records.c && records.a != records.c);
  const struct { int32_t size; EncodedFrame* expected; } takes[] = {
      {100, records.c}, {50, records.b}, {100, records.a}};
  for (const auto& take : takes) {
    EncodedFrame* taken = nullptr;
    EXPECT_EQ(AllocationsOf([&] { taken = records.frames.GetFreeFrame(take.size); }), 0);
    EXPECT_EQ(taken, take.expected);
    EXPECT_EQ(taken->capacity, 100);
  }
}

TEST(FrameBuffer, ATooLargeRequestRegrowsOnlyTheFrontFreeRecord) {
  ThreeReleased records(100);
  EncodedFrame* grown = records.frames.GetFreeFrame(1000);
  EXPECT_EQ(grown, records.c);
  EXPECT_EQ(grown->capacity, 1000);
  grown->data[999] = 1;  // the new buffer really is that large (checked by the sanitizers)
  for (EncodedFrame* expected : {records.b, records.a}) {
    EncodedFrame* taken = nullptr;
    EXPECT_EQ(AllocationsOf([&] { taken = records.frames.GetFreeFrame(100); }), 0);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(taken->capacity, 100);
  }
}

TEST(FrameBuffer, TheFirstLargeEnoughRecordIsTakenPastSmallerOnes) {
  CFrameBuffer frames;
  EncodedFrame* large = frames.GetFreeFrame(500);
  EncodedFrame* small = frames.GetFreeFrame(50);
  frames.PushFilled(large);
  frames.PushFilled(small);
  frames.ReleaseOldest();
  frames.ReleaseOldest();  // free list: small, then large
  EXPECT_EQ(frames.GetFreeFrame(100), large);
  EXPECT_EQ(large->capacity, 500);
  EXPECT_EQ(frames.GetFreeFrame(50), small);
  EXPECT_EQ(small->capacity, 50);
}

// A later job with smaller pictures is offered its own capacity; the staging buffer and
// the records of the earlier job are used as they are, with no allocation.
TEST(FrameBuffer, ALargerRecordIsReusedUnchangedWhileTheLibraryIsOfferedTheJobsCapacity) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 8192;
  EncodedFrame* record = DeliverAlone(context, 0, 1, std::vector<uint8_t>(6000, 3));
  ASSERT_NE(record, nullptr);
  context.frames.ReleaseOldest();
  const int32_t recordCapacity = record->capacity;

  context.bitstreamCapacity = 1024;
  FrameInfo info{0, 1};
  EXPECT_EQ(AllocationsOf([&] { OnBeginFrame(&info, &context); }), 0);
  int32_t offered = 0;
  unsigned char* buffer = OnAcquireBitstream(&offered, &context);
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(offered, 1024);
  OnReleaseBitstream(3, buffer, &context);
  OnEndFrame(&info, &context);
  EXPECT_EQ(context.frames.PeekOldest(), record);
  EXPECT_EQ(record->capacity, recordCapacity);
}

TEST(FrameBuffer, AnEmptyQueueGivesNothingAndReleasingItChangesNothing) {
  CFrameBuffer frames;
  EXPECT_EQ(frames.PeekOldest(), nullptr);
  frames.ReleaseOldest();
  frames.DiscardFilled();
  EXPECT_EQ(frames.FilledCount(), 0);
  EncodedFrame* only = frames.GetFreeFrame(8);  // the free list stayed empty: a fresh record
  EXPECT_EQ(only->capacity, 8);
  frames.PushFilled(only);
  EXPECT_EQ(frames.PeekOldest(), only);
  EXPECT_EQ(frames.PeekOldest(), only);  // peeking leaves it queued
  EXPECT_EQ(frames.FilledCount(), 1);
}

TEST(FrameBuffer, FramesLeaveInTheOrderOfTheirEndCallbacksWhateverTheirNumbers) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 64;
  const std::vector<int32_t> numbers = {0, 3, 1, 2, 6, 4, 5};  // decode order with B pictures
  for (int32_t n : numbers) Deliver(context, n, n == 0 ? 1 : 2, {static_cast<uint8_t>(n)});
  EXPECT_EQ(context.frames.FilledCount(), static_cast<int32_t>(numbers.size()));
  for (int32_t n : numbers) ExpectOldest(context.frames, n, {static_cast<uint8_t>(n)});
  EXPECT_EQ(context.frames.PeekOldest(), nullptr);
}

TEST(FrameBuffer, FilledCountCountsQueuedFramesOnly) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 64;
  Deliver(context, 0, 1, {1});
  FrameInfo info{1, 2};
  OnBeginFrame(&info, &context);
  int32_t capacity = 0;
  OnAcquireBitstream(&capacity, &context);
  OnReleaseBitstream(1, nullptr, &context);
  EXPECT_EQ(context.frames.FilledCount(), 1);  // frame 1 has not ended yet
  OnEndFrame(&info, &context);
  EXPECT_EQ(context.frames.FilledCount(), 2);
  context.frames.ReleaseOldest();
  EXPECT_EQ(context.frames.FilledCount(), 1);
}

TEST(FrameBuffer, DiscardingReturnsEveryQueuedFrameForReuse) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 64;
  for (int32_t n = 0; n < 3; ++n) Deliver(context, n, 2, {1, 2});
  context.frames.DiscardFilled();
  EXPECT_EQ(context.frames.FilledCount(), 0);
  EXPECT_EQ(context.frames.PeekOldest(), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(AllocationsOf([&] { context.frames.GetFreeFrame(2); }), 0) << i;
  }
  EXPECT_EQ(context.frames.RecordCount(), 3);
}

TEST(FrameBufferCallbacks, NullUserAndNoCurrentFrameAreHarmless) {
  FrameInfo info{0, 1};
  int32_t capacity = 1234;
  OnBeginFrame(&info, nullptr);
  EXPECT_EQ(OnAcquireBitstream(&capacity, nullptr), nullptr);
  EXPECT_EQ(capacity, 1234);
  OnReleaseBitstream(10, nullptr, nullptr);
  OnEndFrame(&info, nullptr);

  EncoderCallbackContext context;  // no frame begun
  context.bitstreamCapacity = 64;
  EXPECT_EQ(OnAcquireBitstream(&capacity, &context), nullptr);
  EXPECT_EQ(capacity, 1234);
  OnReleaseBitstream(10, nullptr, &context);
  OnEndFrame(&info, &context);
  EXPECT_EQ(context.frames.FilledCount(), 0);

  // A second end without a new begin queues nothing twice.
  Deliver(context, 0, 1, {1});
  OnEndFrame(&info, &context);
  EXPECT_EQ(context.frames.FilledCount(), 1);
}

TEST(FrameBufferCallbacks, ByteCountsOutsideTheBufferAreClampedAndLogged) {
  struct Case {
    int32_t count;
    int32_t size;
    bool logged;
  };
  const Case cases[] = {{0, 0, false},
                        {64, 64, false},
                        {65, 64, true},
                        {std::numeric_limits<int32_t>::max(), 64, true},
                        {-1, 0, true},
                        {std::numeric_limits<int32_t>::min(), 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EncoderCallbackContext context;
    context.bitstreamCapacity = 64;
    testing_support::LogCapture capture(7);
    FrameInfo info{5, 2};
    OnBeginFrame(&info, &context);
    int32_t capacity = 0;
    unsigned char* buffer = OnAcquireBitstream(&capacity, &context);
    OnReleaseBitstream(c.count, buffer, &context);
    OnEndFrame(&info, &context);
    EncodedFrame* frame = context.frames.PeekOldest();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->size, c.size);
    const auto messages = capture.Matching("Encoded frame 5 reports ");
    ASSERT_EQ(messages.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(messages[0].level, 3);
      EXPECT_EQ(messages[0].tag, "NVENC");
    }
  }
}

TEST(FrameBuffer, QueuedAndHandedOutRecordsAreFreedWithTheBuffer) {
  // Run under the address sanitizer: nothing may leak or be freed twice.
  auto context = std::make_unique<EncoderCallbackContext>();
  context->bitstreamCapacity = 128;
  Deliver(*context, 0, 1, {1});
  Deliver(*context, 1, 2, {2});
  FrameInfo info{2, 2};
  OnBeginFrame(&info, context.get());  // left in flight
  EXPECT_EQ(context->frames.FilledCount(), 2);
  context.reset();
}

}  // namespace
