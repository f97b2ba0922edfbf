// A bounded queue between two threads, one sending and one receiving, each of which says
// when it has finished: the sender at the end of the stream, the receiver when it takes
// nothing more (it failed, or the pipeline stops). A full queue makes Send wait, which
// bounds the memory and keeps the sender at most `capacity` items ahead.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace nvcuvenc {

enum class QueueResult {
  kOk,
  // Receive: the sender has finished and every item has been taken.
  kEnd,
  // The receiver has finished: Send takes nothing more, Receive gives nothing more.
  kClosed,
  // Send after FinishSending.
  kMisuse,
};

template <typename Item>
class CThreadQueue {
 public:
  // Room for `capacity` waiting items (at least one).
  explicit CThreadQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  CThreadQueue(const CThreadQueue&) = delete;
  CThreadQueue& operator=(const CThreadQueue&) = delete;

  // Queues the item, waiting while the queue is full. kClosed (the item is dropped) once
  // the receiver has finished, also while waiting; kMisuse at once after FinishSending.
  QueueResult Send(Item item) {
    std::unique_lock lock(mutex_);
    if (sendFinished_) return QueueResult::kMisuse;
    changed_.wait(lock, [this] { return receiveFinished_ || items_.size() < capacity_; });
    if (receiveFinished_) return QueueResult::kClosed;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return QueueResult::kOk;
  }

  // Takes the oldest item into `item`, waiting while there is none: kOk, or kEnd once the
  // sender has finished and nothing is left, or kClosed after FinishReceiving.
  QueueResult Receive(Item& item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return receiveFinished_ || sendFinished_ || !items_.empty(); });
    if (receiveFinished_) return QueueResult::kClosed;
    if (items_.empty()) return QueueResult::kEnd;
    item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();  // room for the sender
    return QueueResult::kOk;
  }

  // The end of the stream: the receiver gets kEnd after the items still waiting.
  void FinishSending() {
    {
      const std::lock_guard lock(mutex_);
      sendFinished_ = true;
    }
    changed_.notify_all();
  }

  // The receiver takes nothing more: the items waiting are dropped, a waiting Send returns.
  void FinishReceiving() {
    std::deque<Item> dropped;
    {
      const std::lock_guard lock(mutex_);
      receiveFinished_ = true;
      dropped.swap(items_);
    }
    changed_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;  // guarded by mutex_, like the flags
  bool sendFinished_ = false;
  bool receiveFinished_ = false;
};

}  // namespace nvcuvenc
