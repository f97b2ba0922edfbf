/*
 * Runs a work function on one thread, fed from a bounded queue. Post, Wait, Stop and Run share one
 * mutex and one condition variable, hence notify_all: a single wake-up could reach the wrong
 * waiter.
 */
#include "EncodeThread.h"

#include <utility>

namespace nvcuvenc {

void CEncodeThread::Start(Work work, size_t capacity) {
  Stop();
  work_ = std::move(work);
  capacity_ = capacity == 0 ? 1 : capacity;
  stopping_ = false;
  failed_ = false;
  busy_ = false;
  thread_ = std::thread([this] { Run(); });
}

bool CEncodeThread::Post(FramePtr picture) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || queue_.size() < capacity_; });
  if (stopping_ || !thread_.joinable()) return false;
  queue_.push_back(std::move(picture));
  changed_.notify_all();
  return true;
}

void CEncodeThread::Wait() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, as Run takes the picture out before working on it; busy_ covers
  // that gap.
  changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

bool CEncodeThread::TakeFailure() {
  std::lock_guard lock(mutex_);
  return std::exchange(failed_, false);
}

void CEncodeThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Stays set until the next Start, so a later Post returns false and Wait returns at once.
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  thread_.join();
  work_ = nullptr;
}

void CEncodeThread::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    FramePtr picture = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    changed_.notify_all();  // room in the queue
    // Work runs unlocked, so that Post can queue the next picture meanwhile.
    lock.unlock();
    const bool ok = work_(picture.get());
    picture.reset();  // the buffers go back to their pools from here
    lock.lock();
    busy_ = false;
    if (!ok) failed_ = true;
    changed_.notify_all();
  }
}

}  // namespace nvcuvenc
