/*
 * Decodes one input through a decoder and a converter that outlive the call, so each run reuses
 * the objects of the last.
 */
#include "fuzz/DecodeInput.h"

#include "decoder/FrameConverter.h"
#include "decoder/VideoDecoder.h"
#include "fuzz/MemoryFile.h"

namespace {

constexpr int kMaxPictures = 200;
// Pictures larger than this are left alone: the point is memory safety, not throughput.
constexpr int64_t kMaxPixels = 4096 * 4096;

}  // namespace

int DecodeInput(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  if (!file.ok()) return -1;
  static CVideoDecoder decoder;
  static CFrameConverter converter;
  int pictures = -1;
  if (decoder.OpenInput(file.path().c_str())) {
    VideoStreamInfo info{};
    decoder.GetStreamInfo(decoder.GetStreamCount() - 1, &info);
    // Widened before multiplying: 65536 x 65536 would overflow an int.
    if (static_cast<int64_t>(info.width) * info.height <= kMaxPixels) {
      converter.Configure(info.pixelFormat, info.width, info.height, 2, 2, 4, 4);
      if (decoder.InitDecoder(info.streamIndex)) {
        // Until here -1 stands, so oversized pictures or a failed decoder start also return -1.
        pictures = 0;
        int64_t timestamp = 0;
        while (pictures < kMaxPictures && decoder.DecodeFrame(&timestamp, converter)) ++pictures;
      }
    }
  }
  // Runs on every path past the file check, before `file` closes its descriptor.
  decoder.Close();
  return pictures;
}
