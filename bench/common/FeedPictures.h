// Feeds a file of raw planar 4:2:0 pictures to an encoder handle, reading one picture ahead
// so that the last one goes out with the last flag: each picture copied by the library
// (one buffer the bench reuses at once), or lent to it (a buffer of a small pool, read
// into again only once the library has given it back).
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "binding/NvEncApi.h"

// The buffers of lent pictures: a free one, or a new one while none is free.
class FeedBuffers {
 public:
  explicit FeedBuffers(size_t bytes) : bytes_(bytes) {}

  unsigned char* Take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      owned_.push_back(std::make_unique<unsigned char[]>(bytes_ + 64));  // + read-past room
      return owned_.back().get();
    }
    unsigned char* bytes = free_.back();
    free_.pop_back();
    return bytes;
  }
  // A buffer not handed to the library after all.
  void Put(unsigned char* bytes) {
    const std::lock_guard lock(mutex_);
    free_.push_back(bytes);
  }
  static void Returned(const uint8_t* picture, void* user) {
    static_cast<FeedBuffers*>(user)->Put(const_cast<unsigned char*>(picture));
  }
  size_t Count() const { return owned_.size(); }

 private:
  const size_t bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<unsigned char[]>> owned_;
  std::vector<unsigned char*> free_;
};

// Returns the number of pictures submitted; `ok` turns false when a submission fails.
// With `lend`, `buffers` (when given) tells how many buffers the loans needed at most.
inline int FeedPictures(NVEncoder e, std::FILE* file, int32_t width, int32_t height, bool& ok,
                        bool lend = false, size_t* buffers = nullptr) {
  const size_t pictureBytes = static_cast<size_t>(width) * height +
                              2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  FeedBuffers pool(pictureBytes);
  NVPictureReturn back{&FeedBuffers::Returned, &pool};
  unsigned char* current = pool.Take();
  unsigned char* next = pool.Take();
  int submitted = 0;
  bool more = ok && std::fread(current, 1, pictureBytes, file) == pictureBytes;
  while (more) {
    more = std::fread(next, 1, pictureBytes, file) == pictureBytes;
    EncodeFrameParams params{width, height, width, NV_SURFACE_IYUV, 3, 0, 0, 0, more ? 0 : 1,
                             current};
    ok = NVEncodeFrame(e, &params, lend ? uint32_t{NV_ENCODE_LEND_PICTURE} : 0u,
                     lend ? &back : nullptr) == 0 &&
         ok;
    ++submitted;
    // A copied picture's buffer is free again at once; a lent one comes back by itself.
    if (!lend) pool.Put(current);
    current = next;
    next = more ? pool.Take() : nullptr;
  }
  // What was read last (or first, for an empty file) was never submitted.
  if (next != nullptr) pool.Put(next);
  if (current != nullptr) pool.Put(current);
  if (buffers != nullptr) *buffers = pool.Count();
  return submitted;
}
