// The encoded frames that the encoder library's callbacks deliver: a pool of reusable byte
// buffers and a first-in first-out queue of finished frames. The library writes each frame
// straight into a pooled buffer; the writer takes the frames out oldest first.
//
// Every operation takes the buffer's own lock (the CCriticalSection base), which is the
// innermost lock of the program. Records never leave the pool while the buffer lives.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "support/CriticalSection.h"
#include "support/NvEncApi.h"

// One encoded frame. Records are made and re-sized only by CFrameBuffer; everyone else
// reads `data`, `size`, `pictureType` and `frameNumber`.
struct EncodedFrame {
  uint8_t* data = nullptr;  // capacity bytes, owned by the record through `storage`
  int32_t capacity = 0;
  int32_t pictureType = 0;  // 1 key frame
  uint32_t frameNumber = 0;
  int32_t size = 0;         // bytes written, never above capacity
  std::unique_ptr<uint8_t[]> storage;  // the array behind `data`
};

class CFrameBuffer : public CCriticalSection {
 public:
  CFrameBuffer() = default;
  ~CFrameBuffer() override;

  // A free record whose buffer holds at least `size` bytes; the most recently released
  // large-enough record first. May throw std::bad_alloc.
  EncodedFrame* GetFreeFrame(int32_t size);
  // Queues a finished frame as the newest.
  void PushFilled(EncodedFrame* frame);
  // The oldest queued frame, which stays queued; null when none.
  EncodedFrame* PeekOldest();
  // Moves the oldest queued frame back to the free records; nothing when none.
  void ReleaseOldest();
  // Discards every queued frame (they return to the free records).
  void DiscardFilled();
  int32_t FilledCount();

 private:
  std::list<EncodedFrame> pool;
  std::list<EncodedFrame*> filled;    // newest at the front
  std::list<EncodedFrame*> freeList;  // last released at the front
};

// What the callbacks work on; its address is the user pointer of NVRegisterCB.
struct EncoderCallbackContext {
  int32_t bitstreamCapacity = 0;
  CFrameBuffer frames;
  // The frame being delivered: set by OnBeginFrame, cleared by OnEndFrame once the frame is
  // queued (so that a stray callback never touches a record the writer owns).
  EncodedFrame* current = nullptr;
};

// The four callbacks registered with NVRegisterCB; each does nothing for a null user, and
// acquire, release and end do nothing (acquire returns null) when no frame has begun. A byte
// count outside 0..capacity is clamped and logged. They never throw: a failed allocation in
// OnBeginFrame is logged and the frame is lost.
unsigned char* OnAcquireBitstream(int32_t* capacity, void* user);
void OnReleaseBitstream(int32_t byteCount, unsigned char* data, void* user);
void OnBeginFrame(const FrameInfo* info, void* user);
void OnEndFrame(const FrameInfo* info, void* user);
