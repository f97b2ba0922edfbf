// One of the library's own threads for a stage of the picture path: preparing pictures
// (deinterlacing, scaling) or feeding the encoder and delivering its frames, so that the
// stage before it (the caller decoding and converting the next picture) goes on meanwhile.
// Pictures wait in a small bounded queue; a full queue makes Post wait, which bounds the
// memory and keeps the stage before at most a few pictures ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "FFmpegPtr.h"

namespace nvcuvenc {

class CEncodeThread {
 public:
  // Runs on the thread for each posted picture in order; null ends the stream (the
  // encoder is drained). False marks a failure that TakeFailure reports.
  using Work = std::function<bool(AVFrame* picture)>;

  CEncodeThread() = default;
  CEncodeThread(const CEncodeThread&) = delete;
  CEncodeThread& operator=(const CEncodeThread&) = delete;
  ~CEncodeThread() { Stop(); }

  // Starts the thread with room for `capacity` waiting pictures. `work` and everything it
  // touches belong to the thread until Wait or Stop returns.
  void Start(Work work, size_t capacity);
  bool Running() const { return thread_.joinable(); }

  // Queues a picture (it owns its buffers or references them); null ends the stream.
  // Waits while the queue is full. False when the thread is not running.
  bool Post(FramePtr picture);

  // Returns once every posted picture has been handled; nothing runs on the thread then
  // until the next Post.
  void Wait();

  // True (once) when some work failed since the last call.
  bool TakeFailure();

  // Drops the pictures still waiting, lets the one in hand finish and joins the thread.
  void Stop();

 private:
  void Run();

  Work work_;
  size_t capacity_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FramePtr> queue_;  // guarded by mutex_, like the flags below
  bool busy_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace nvcuvenc
