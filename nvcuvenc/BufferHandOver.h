// Tells ThreadSanitizer about the hand-over of a pooled buffer between threads. FFmpeg's
// buffer pools pass a released buffer to the next av_buffer_pool_get through atomics in
// libavutil, which the sanitizer cannot see: a thread that read a picture's bytes before
// letting go of it, and the thread that gets the same buffer next and writes it, then look
// concurrent. Released marks the end of a thread's use of the bytes; Taken the start of
// the next owner's. Both do nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace nvcuvenc {

inline void BufferReleased([[maybe_unused]] const void* bytes) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(bytes));
#endif
}

inline void BufferTaken([[maybe_unused]] const void* bytes) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(bytes));
#endif
}

}  // namespace nvcuvenc
