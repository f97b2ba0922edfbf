// Decode timestamps for packets that arrive in decode order with presentation timestamps
// only. The encoder holds back at most `delay` pictures (its B-picture count), so the
// decode timestamp of each packet is the smallest presentation timestamp not yet used,
// with `delay` frame durations before the first one: never above the packet's own pts
// when the delay is honest, and equal to it when there are no B pictures.
//
// Not thread-safe; used by the writer on the job's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

class CDecodeTimestamps {
 public:
  // Starts a new stream. A negative delay counts as 0; a duration below 1 as 1.
  void Reset(int32_t delay, int64_t frameDuration);
  // The decode timestamp of the next packet, whose presentation timestamp is `pts`. The
  // results increase strictly, whatever the input.
  int64_t Next(int64_t pts);

 private:
  int32_t delay_ = 0;
  int64_t frameDuration_ = 1;
  bool started_ = false;
  int64_t last_ = 0;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> pending_;
};
