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

// One frame through all four callbacks; the record it was written to.
EncodedFrame* Deliver(EncoderCallbackContext& context, int32_t number, int32_t type,
                      const std::vector<uint8_t>& bytes) {
  FrameInfo info{number, type};
  OnBeginFrame(&info, &context);
  EncodedFrame* frame = context.current;
  Complete(context, info, bytes);
  return frame;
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

// Every picture of a job is offered the same capacity, so the first record fits every
// later frame exactly and is reused: no allocation, and the pool still holds that one record.
TEST(FrameBuffer, FirstFrameMakesOneRecordOfTheCapacityAndAPacedJobKeepsUsingIt) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 320 * 240 * 2;
  EncodedFrame* first = Deliver(context, 0, 1, {0, 0, 0, 1, 0x65});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->capacity, 320 * 240 * 2);
  EXPECT_EQ(first->pictureType, 1);
  ExpectOldest(context.frames, 0, {0, 0, 0, 1, 0x65});

  for (int32_t n = 1; n < 100; ++n) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(n), static_cast<uint8_t>(n));
    const FrameInfo info{n, 2};
    EXPECT_EQ(AllocationsOf([&] { OnBeginFrame(&info, &context); }), 0) << n;
    EXPECT_EQ(context.current, first);
    Complete(context, info, bytes);
    EXPECT_EQ(first->capacity, 320 * 240 * 2);
    EXPECT_EQ(context.frames.FilledCount(), 1);
    ExpectOldest(context.frames, n, bytes);
  }
  // The pool holds that single record and nothing else: the next one is made afresh.
  EXPECT_EQ(AllocationsOf([&] { EXPECT_EQ(context.frames.GetFreeFrame(1), first); }), 0);
  EncodedFrame* another = nullptr;
  EXPECT_GT(AllocationsOf([&] { another = context.frames.GetFreeFrame(1); }), 0);
  EXPECT_NE(another, first);
  EXPECT_EQ(another->capacity, 1);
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

TEST(FrameBuffer, ALargerRecordIsReusedUnchangedWhileTheLibraryIsOfferedTheJobsCapacity) {
  EncoderCallbackContext context;
  context.bitstreamCapacity = 4096;
  EncodedFrame* record = Deliver(context, 0, 1, {1, 2, 3});
  context.frames.ReleaseOldest();
  uint8_t* const data = record->data;

  context.bitstreamCapacity = 1024;  // a later job with smaller pictures
  FrameInfo info{0, 1};
  OnBeginFrame(&info, &context);
  EXPECT_EQ(context.current, record);
  EXPECT_EQ(record->data, data);
  EXPECT_EQ(record->capacity, 4096);
  int32_t offered = 0;
  EXPECT_EQ(OnAcquireBitstream(&offered, &context), data);
  EXPECT_EQ(offered, 1024);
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
  std::vector<EncodedFrame*> queued;
  for (int32_t n = 0; n < 3; ++n) queued.push_back(Deliver(context, n, 2, {1, 2}));
  context.frames.DiscardFilled();
  EXPECT_EQ(context.frames.FilledCount(), 0);
  EXPECT_EQ(context.frames.PeekOldest(), nullptr);
  for (int i = 0; i < 3; ++i) {
    EncodedFrame* reused = context.frames.GetFreeFrame(64);
    EXPECT_NE(std::find(queued.begin(), queued.end(), reused), queued.end());
  }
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
