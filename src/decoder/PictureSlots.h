// The buffers of the pictures the converter hands out, each of which the encoder library
// may borrow: lent to it with NVEncodeFrame, so that it reads the picture where it is
// instead of copying it, and given back (from any thread) once it is done. The converter
// writes each picture into a slot nobody borrows; a slot on loan is never written.
//
// The converter's thread takes, puts back and lends slots; Returned may come from any
// thread. While any slot is on loan the slots outlive their owner, so that a picture given
// back after the converter went (or was reconfigured) still finds its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CPictureSlots : public std::enable_shared_from_this<CPictureSlots> {
 public:
  // Slots on loan at the most: a library that holds more pictures than this gets copies.
  static constexpr int kMaxLent = 16;

  static std::shared_ptr<CPictureSlots> Make();

  // Every slot from now on holds at least `bytes`, and 64 readable bytes more, which
  // vector code may read. Free slots too small go now, lent ones when given back; larger
  // ones serve on, so that a smaller picture allocates nothing. 0 lets every slot go.
  void Reset(size_t bytes);

  struct Slot {
    uint8_t* bytes = nullptr;
    bool fresh = false;  // new: nothing written yet, else what was last written into it
  };
  // A slot for the converter to write: one not on loan, or a new one. Its own until Put.
  Slot Take();
  // The converter is done with `slot` (it stays as it is while on loan).
  void Put(const uint8_t* slot);

  // Lends `slot` once more; false (nothing changed) when kMaxLent slots are on loan.
  bool Lend(const uint8_t* slot);
  bool IsLent(const uint8_t* slot) const;
  int LentCount() const;

  // The return of one loan of `picture` (a slot of the `user` slots): the encoder
  // library's NVReturnPictureCallback.
  static void Returned(const uint8_t* picture, void* user);

 private:
  struct AlignedDelete {
    void operator()(uint8_t* bytes) const;
  };
  struct Entry {
    std::unique_ptr<uint8_t[], AlignedDelete> bytes;
    size_t size = 0;  // bytes before the guard
    int loans = 0;
    bool taken = false;  // the converter's
  };

  CPictureSlots() = default;
  Entry* Find(const uint8_t* slot);
  const Entry* Find(const uint8_t* slot) const;
  // Drops free slots too small for the current size (every free one at size 0).
  void DropStale();

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  size_t bytes_ = 0;            // guarded by mutex_
  int lentSlots_ = 0;           // slots with loans; guarded by mutex_
  // Held while any slot is on loan.
  std::shared_ptr<CPictureSlots> keepAlive_;  // guarded by mutex_
};
