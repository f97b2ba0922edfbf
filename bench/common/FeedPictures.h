// Feeds a file of raw planar 4:2:0 pictures to an encoder handle, reading one picture ahead
// so that the last one goes out with the last flag.
#pragma once

#include <cstdio>
#include <vector>

#include "binding/NvEncApi.h"

// Returns the number of pictures submitted; `ok` turns false when a submission fails.
inline int FeedPictures(NVEncoder e, std::FILE* file, int32_t width, int32_t height, bool& ok) {
  const size_t pictureBytes = static_cast<size_t>(width) * height +
                              2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  std::vector<unsigned char> current(pictureBytes);
  std::vector<unsigned char> next(pictureBytes);
  int submitted = 0;
  bool more = ok && std::fread(current.data(), 1, pictureBytes, file) == pictureBytes;
  while (more) {
    more = std::fread(next.data(), 1, pictureBytes, file) == pictureBytes;
    EncodeFrameParams params{width, height, width, NV_SURFACE_IYUV, 3, 0, 0, 0, more ? 0 : 1,
                             current.data()};
    ok = NVEncodeFrame(e, &params, 0, nullptr) == 0 && ok;
    ++submitted;
    current.swap(next);
  }
  return submitted;
}
