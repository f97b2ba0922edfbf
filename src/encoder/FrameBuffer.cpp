#include "encoder/FrameBuffer.h"

#include <algorithm>
#include <new>

#include "support/Log.h"

namespace {

constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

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

EncodedFrame* CFrameBuffer::GetFreeFrame(int32_t size) {
  Lock lock(*this);
  size = std::max(size, 0);
  if (freeList.empty()) {
    EncodedFrame fresh;
    Reallocate(fresh, size);
    pool.push_front(std::move(fresh));
    freeList.push_front(&pool.front());
  }
  auto taken = std::find_if(freeList.begin(), freeList.end(),
                            [size](const EncodedFrame* frame) { return frame->capacity >= size; });
  if (taken == freeList.end()) {
    taken = freeList.begin();
    Reallocate(**taken, size);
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

int32_t CFrameBuffer::FilledCount() {
  Lock lock(*this);
  return static_cast<int32_t>(filled.size());
}

// The callbacks run inside the encoder library's calls, possibly on its own thread: nothing
// may leave them by an exception.

void OnBeginFrame(const FrameInfo* info, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context) return;
  context->current = nullptr;
  try {
    context->current = context->frames.GetFreeFrame(context->bitstreamCapacity);
  } catch (const std::bad_alloc&) {
    // Without a buffer the library gets null from OnAcquireBitstream and the frame is lost.
    VLOG(3) << "No memory for an encoded frame of " << context->bitstreamCapacity << " bytes";
    return;
  }
  context->current->pictureType = info ? info->pictureType : 0;
  context->current->frameNumber = info ? static_cast<uint32_t>(info->frameNumber) : 0;
  context->current->size = 0;
}

unsigned char* OnAcquireBitstream(int32_t* capacity, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->current) return nullptr;
  if (capacity) *capacity = context->bitstreamCapacity;
  return context->current->data;
}

void OnReleaseBitstream(int32_t byteCount, unsigned char* /*data*/, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->current) return;
  EncodedFrame& frame = *context->current;
  // The writer hands `size` bytes at `data` to the muxer: never let it run past the buffer.
  if (byteCount < 0 || byteCount > frame.capacity) {
    VLOG(3) << "Encoded frame " << frame.frameNumber << " reports " << byteCount
            << " bytes for a buffer of " << frame.capacity << " bytes";
    byteCount = std::clamp(byteCount, 0, frame.capacity);
  }
  frame.size = byteCount;
}

void OnEndFrame(const FrameInfo* /*info*/, void* user) {
  EncoderCallbackContext* context = ContextOf(user);
  if (!context || !context->current) return;
  context->frames.PushFilled(context->current);
  // Once queued the record belongs to the writer; a stray callback must not reach it, and a
  // second end without a begin must not queue it twice.
  context->current = nullptr;
}
