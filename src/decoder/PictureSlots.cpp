/*
 * Keeps a pool of equally usable picture buffers, each held by its taker, by outstanding loans, or
 * by both. Take reuses or allocates a slot, Put ends the taker's hold, and Lend and Returned count
 * loans up and down. A slot is reused or freed only when neither hold remains. One mutex guards
 * this state, since loans may come back on another thread.
 */
#include "decoder/PictureSlots.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Room after each slot's picture, as FFmpeg's input padding.
constexpr size_t kGuardBytes = 64;
// The alignment FFmpeg gives its own picture buffers, which vector code reads fastest.
constexpr std::align_val_t kAlignment{64};

}  // namespace

void CPictureSlots::AlignedDelete::operator()(uint8_t* bytes) const {
  ::operator delete[](bytes, kAlignment);
}

std::shared_ptr<CPictureSlots> CPictureSlots::Make() {
  return std::shared_ptr<CPictureSlots>(new CPictureSlots());
}

CPictureSlots::Entry* CPictureSlots::Find(const uint8_t* slot) {
  for (Entry& entry : entries_) {
    if (entry.bytes.get() == slot) return &entry;
  }
  return nullptr;
}

const CPictureSlots::Entry* CPictureSlots::Find(const uint8_t* slot) const {
  return const_cast<CPictureSlots*>(this)->Find(slot);
}

// Needs the mutex held by the caller. Idle slots larger than the current size stay for reuse; a
// size of 0 frees every idle slot.
void CPictureSlots::DropStale() {
  std::erase_if(entries_, [this](const Entry& e) {
    return e.loans == 0 && !e.taken && (e.size < bytes_ || bytes_ == 0);
  });
}

void CPictureSlots::Reset(size_t bytes) {
  const std::lock_guard lock(mutex_);
  bytes_ = bytes;
  // Slots still taken or lent survive this and are checked again in Put or when their last loan
  // returns.
  DropStale();
}

CPictureSlots::Slot CPictureSlots::Take() {
  const std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.loans == 0 && !entry.taken && entry.size >= bytes_) {
      entry.taken = true;
      return {entry.bytes.get(), false};
    }
  }
  Entry entry;
  entry.bytes.reset(new (kAlignment) uint8_t[bytes_ + kGuardBytes]);
  entry.size = bytes_;
  entry.taken = true;
  std::memset(entry.bytes.get() + bytes_, 0, kGuardBytes);
  uint8_t* const bytes = entry.bytes.get();
  entries_.push_back(std::move(entry));
  // True marks a new slot, whose picture bytes are still uninitialized; only the guard bytes were
  // zeroed.
  return {bytes, true};
}

void CPictureSlots::Put(const uint8_t* slot) {
  const std::lock_guard lock(mutex_);
  if (Entry* entry = Find(slot)) entry->taken = false;
  DropStale();
}

bool CPictureSlots::Lend(const uint8_t* slot) {
  const std::lock_guard lock(mutex_);
  Entry* entry = Find(slot);
  if (entry == nullptr) return false;
  if (entry->loans == 0) {
    // The limit counts slots, not loans, so a slot already on loan can be lent again even at the
    // limit.
    if (lentSlots_ >= kMaxLent) return false;
    // The library holds only a raw pointer to this object, so the first lent slot makes the object
    // own itself until the last one returns.
    if (lentSlots_++ == 0) keepAlive_ = shared_from_this();
  }
  ++entry->loans;
  return true;
}

bool CPictureSlots::IsLent(const uint8_t* slot) const {
  const std::lock_guard lock(mutex_);
  const Entry* entry = Find(slot);
  return entry != nullptr && entry->loans > 0;
}

int CPictureSlots::LentCount() const {
  const std::lock_guard lock(mutex_);
  return lentSlots_;
}

void CPictureSlots::Returned(const uint8_t* picture, void* user) {
  auto* slots = static_cast<CPictureSlots*>(user);
  std::shared_ptr<CPictureSlots> last;  // let go of after the lock, which it may hold
  {
    const std::lock_guard lock(slots->mutex_);
    Entry* entry = slots->Find(picture);
    if (entry == nullptr || entry->loans == 0) return;
    if (--entry->loans == 0) {
      if (--slots->lentSlots_ == 0) last = std::move(slots->keepAlive_);
      slots->DropStale();
    }
  }
}
