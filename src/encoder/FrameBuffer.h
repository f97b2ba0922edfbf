// The encoded frames that the encoder library's callbacks deliver: a pool of reusable byte
// buffers and a first-in first-out queue of finished frames. The library writes each frame
// into a staging buffer, from which the end of the frame copies it into a pooled record;
// the writer takes the frames out oldest first.
//
// Every operation takes the buffer's own lock (the CCriticalSection base), which is the
// innermost lock of the program. Records leave the pool only when ReleaseFree frees the
// free ones (between jobs) or the buffer is destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "support/CriticalSection.h"
#include "binding/NvEncApi.h"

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
  // large-enough record first. When none is large enough, a new record (none free) or the
  // front free record gets a buffer of `allocate` bytes (at least `size`). May throw
  // std::bad_alloc.
  EncodedFrame* GetFreeFrame(int32_t size, int32_t allocate = 0);
  // Queues a finished frame as the newest.
  void PushFilled(EncodedFrame* frame);
  // The oldest queued frame, which stays queued; null when none.
  EncodedFrame* PeekOldest();
  // Moves the oldest queued frame back to the free records; nothing when none.
  void ReleaseOldest();
  // Discards every queued frame (they return to the free records).
  void DiscardFilled();
  // Frees every free record; queued ones stay. For the end of a job, so that an idle
  // transcoder holds no encoded frames' memory.
  void ReleaseFree();
  int32_t FilledCount();
  // Records in the pool, free and queued.
  int32_t RecordCount();

 private:
  std::list<EncodedFrame> pool;
  std::list<EncodedFrame*> filled;    // newest at the front
  std::list<EncodedFrame*> freeList;  // last released at the front
};

// The room offered to the library for one encoded frame of a job whose pictures enter at
// the input size and are encoded at the output size: twice the pixels of the larger of
// the two, plus room for what the first frame carries besides the picture (parameter sets,
// the encoder's SEI), whatever the sizes. At most INT32_MAX.
int32_t EncodedFrameCapacity(int32_t inputWidth, int32_t inputHeight, int32_t outputWidth,
                             int32_t outputHeight);

// What the callbacks work on; its address is the user pointer of NVRegisterCB. The library
// writes each frame into `staging`, which holds the capacity; at the frame's end its bytes
// are copied into a pooled record of about their own size and queued. So the records
// follow the sizes actually delivered (tens of kilobytes, where the capacity may be tens of
// megabytes), and a frame that begins and never ends takes no record at all.
struct EncoderCallbackContext {
  int32_t bitstreamCapacity = 0;
  CFrameBuffer frames;
  // The frame being delivered: begun and not yet ended.
  bool delivering = false;
  int32_t pictureType = 0;
  uint32_t frameNumber = 0;
  int32_t size = 0;  // bytes the library reported, never above stagingCapacity
  std::unique_ptr<uint8_t[]> staging;
  int32_t stagingCapacity = 0;

  // Forgets a frame still in delivery and frees the staging buffer and the free records;
  // for the end of a job, once no callback can come any more.
  void Release();
};

// The four callbacks registered with NVRegisterCB; each does nothing for a null user, and
// acquire, release and end do nothing (acquire returns null) when no frame has begun. A byte
// count outside 0..capacity is clamped and logged. They never throw: a failed allocation is
// logged and the frame is lost. A begin while a frame is still in delivery drops that frame.
unsigned char* OnAcquireBitstream(int32_t* capacity, void* user);
void OnReleaseBitstream(int32_t byteCount, unsigned char* data, void* user);
void OnBeginFrame(const FrameInfo* info, void* user);
void OnEndFrame(const FrameInfo* info, void* user);
