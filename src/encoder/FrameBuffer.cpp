#include "encoder/FrameBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "support/Log.h"

namespace {

constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

// Room beyond the pictures' for what a frame carries besides them: the parameter sets and
// the encoder's SEI (hundreds of bytes) are larger than a whole tiny picture.
constexpr int64_t kFrameHeaderRoom = 64 * 1024;
// Records grow in steps of a quarter more than the frame asked for, in whole pages, so that
// frames a little larger than the last do not regrow a record each time.
constexpr int64_t kRecordGranule = 4096;

int32_t RecordSizeFor(int32_t bytes) {
  const int64_t wanted = static_cast<int64_t>(bytes) + bytes / 4;
  const int64_t rounded = (wanted + kRecordGranule - 1) / kRecordGranule * kRecordGranule;
  return static_cast<int32_t>(std::min<int64_t>(rounded, std::numeric_limits<int32_t>::max()));
}

// Gives the record a fresh buffer of `size` bytes. The old one goes first, so that a
// regrowth never holds both; after a failed allocation the record is left empty but valid.
void Reallocate(EncodedFrame& frame, int32_t size) {
  frame.storage.reset();
  frame.data = nullptr;
  frame.capacity = 0;
  frame.storage = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
  frame.data = frame.storage.get();
  frame.capacity = size;
}

EncoderCallbackContext* ContextOf(void* user) {
  return static_cast<EncoderCallbackContext*>(user);
}

}  // namespace

CFrameBuffer::~CFrameBuffer() {
  Lock lock(*this);
  filled.clear();
  freeList.clear();
  pool.clear();  // frees every buffer, queued frames included
}

EncodedFrame* CFrameBuffer::GetFreeFrame(int32_t size, int32_t allocate) {
  Lock lock(*this);
  size = std::max(size, 0);
  allocate = std::max(allocate, size);
  if (freeList.empty()) {
    EncodedFrame fresh;
    Reallocate(fresh, allocate);
    pool.push_front(std::move(fresh));
    freeList.push_front(&pool.front());
  }
  auto taken = std::find_if(freeList.begin(), freeList.end(),
                            [size](const EncodedFrame* frame) { return frame->capacity >= size; });
  if (taken == freeList.end()) {
    taken = freeList.begin();
    Reallocate(**taken, allocate);
  }
  EncodedFrame* frame = *taken;
  freeList.erase(taken);
  return frame;
}

void CFrameBuffer::PushFilled(EncodedFrame* frame) {
  if (!frame) return;
  Lock lock(*this);
  filled.push_front(frame);
}

EncodedFrame* CFrameBuffer::PeekOldest() {
  Lock lock(*this);
  return filled.empty() ? nullptr : filled.back();
}

void CFrameBuffer::ReleaseOldest() {
  Lock lock(*this);
  if (filled.empty()) return;
  // Moves the list node itself: no allocation, so this cannot fail.
  freeList.splice(freeList.begin(), filled, std::prev(filled.end()));
}

void CFrameBuffer::DiscardFilled() {
  Lock lock(*this);
  while (!filled.empty()) freeList.splice(freeList.begin(), filled, std::prev(filled.end()));
}

void CFrameBuffer::ReleaseFree() {
  Lock lock(*this);
  for (EncodedFrame* frame : freeList) {
    pool.remove_if([frame](const EncodedFrame& record) { return &record == frame; });
  }
  freeList.clear();
}

int32_t CFrameBuffer::FilledCount() {
  Lock lock(*this);
  return static_cast<int32_t>(filled.size());
}

int32_t CFrameBuffer::RecordCount() {
  Lock lock(*this);
  return static_cast<int32_t>(pool.size());
}

int32_t EncodedFrameCapacity(int32_t inputWidth, int32_t inputHeight, int32_t outputWidth,
                             int32_t outputHeight) {
  const auto pixels = [](int32_t width, int32_t height) {
    return static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
  };
  const int64_t larger = std::max(pixels(inputWidth, inputHeight), pixels(outputWidth, outputHeight));
  return static_cast<int32_t>(
      std::min<int64_t>(larger * 2 + kFrameHeaderRoom, std::numeric_limits<int32_t>::max()));
}

void EncoderCallbackContext::Release() {
  delivering = false;
  staging.reset();
  stagingCapacity = 0;
  frames.ReleaseFree();
}

// The callbacks run inside the encoder library's calls, possibly on its own thread: nothing
// may leave them by an exception.

void OnBeginFrame(const FrameInfo* info, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context) return;
  // A frame that began and never ended (the library gave up on it) is simply forgotten:
  // it holds no record.
  context->delivering = false;
  const int32_t capacity = std::max(context->bitstreamCapacity, 0);
  if (context->stagingCapacity < capacity) {
    context->staging.reset();
    context->stagingCapacity = 0;
    try {
      context->staging = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
      // Without a buffer the library gets null from OnAcquireBitstream and the frame is lost.
      VLOG(3) << "No memory for an encoded frame of " << capacity << " bytes";
      return;
    }
    context->stagingCapacity = capacity;
  }
  context->delivering = true;
  context->pictureType = info ? info->pictureType : 0;
  context->frameNumber = info ? static_cast<uint32_t>(info->frameNumber) : 0;
  context->size = 0;
}

unsigned char* OnAcquireBitstream(int32_t* capacity, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->delivering) return nullptr;
  if (capacity) *capacity = context->bitstreamCapacity;
  return context->staging.get();
}

void OnReleaseBitstream(int32_t byteCount, unsigned char* /*data*/, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->delivering) return;
  // The writer hands `size` bytes to the muxer: never let it run past the buffer.
  if (byteCount < 0 || byteCount > context->stagingCapacity) {
    VLOG(3) << "Encoded frame " << context->frameNumber << " reports " << byteCount
            << " bytes for a buffer of " << context->stagingCapacity << " bytes";
    byteCount = std::clamp(byteCount, 0, context->stagingCapacity);
  }
  context->size = byteCount;
}

void OnEndFrame(const FrameInfo* /*info*/, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->delivering) return;
  // A second end without a begin must not queue the frame twice.
  context->delivering = false;
  EncodedFrame* frame = nullptr;
  try {
    frame = context->frames.GetFreeFrame(context->size, RecordSizeFor(context->size));
  } catch (const std::bad_alloc&) {
    VLOG(3) << "No memory for an encoded frame of " << context->size << " bytes";
    return;
  }
  if (context->size > 0) std::memcpy(frame->data, context->staging.get(), context->size);
  frame->size = context->size;
  frame->pictureType = context->pictureType;
  frame->frameNumber = context->frameNumber;
  context->frames.PushFilled(frame);
}
