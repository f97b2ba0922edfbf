// Encodes a raw planar 4:2:0 file through libnvcuvenc.so.1, reading one picture at a time
// as the ffmpeg command line does, and prints the pictures per second of the whole run.
//
//   nvcuvenc_bench FILE WIDTH HEIGHT [P_INTERVAL AVG_BITRATE PEAK_BITRATE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/CountingSink.h"
#include "common/FeedPictures.h"
#include "binding/NvEncApi.h"

namespace {

int32_t Set(NVEncoder e, int32_t id, int32_t value) { return NVSetParamValue(e, id, &value); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr, "usage: %s FILE WIDTH HEIGHT [P_INTERVAL AVG PEAK]\n", argv[0]);
    return 2;
  }
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  const auto start = std::chrono::steady_clock::now();
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr || width <= 0 || height <= 0) return 2;

  NVEncoder e = nullptr;
  CountingSink sink;
  sink.buffer.resize(static_cast<size_t>(width) * height * 2);
  NVSize size{width, height};
  bool ok = NVCreateEncoder(&e) == 0 && NVSetCodec(e, NV_CODEC_H264) == 0 &&
            NVSetDefaultParam(e) == 0 && NVSetParamValue(e, NVVE_OUT_SIZE, &size) == 0 &&
            NVSetParamValue(e, NVVE_IN_SIZE, &size) == 0;
  if (ok && argc == 7) {
    ok = Set(e, NVVE_P_INTERVAL, std::atoi(argv[4])) == 0 &&
         Set(e, NVVE_AVG_BITRATE, std::atoi(argv[5])) == 0 &&
         Set(e, NVVE_PEAK_BITRATE, std::atoi(argv[6])) == 0;
  }
  NVRegisterCB(e, CountingSink::Callbacks(), &sink);
  ok = ok && NVCreateHWEncoder(e) == 0;

  const int submitted = FeedPictures(e, file, width, height, ok);
  NVDestroyEncoder(e);
  std::fclose(file);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("pictures=%d delivered=%d bytes=%lld seconds=%.3f fps=%.2f\n", submitted,
              sink.frames, sink.bytes, seconds, submitted / seconds);
  return ok && sink.frames == submitted ? 0 : 1;
}
