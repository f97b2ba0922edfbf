// Encodes a raw planar 4:2:0 file through libnvcuvenc.so.1 with the parameters that the
// vandrel command sets by default (main profile, quality-driven with minimum quantisers,
// the peak rate 6 Mb/s at 1920x1080 scaled with the output's pixel count, fixed GOP
// pattern, deinterlacing on), so that bench/run.sh can set the
// encoder's share of a transcode against the whole. Pictures are read one at a time from
// the file (the page cache, once warm), as a decoder would hand them over.
//
//   encode_alone_bench FILE WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT RATE_NUM RATE_DEN BFRAMES [lend]
//
// With `lend` every picture is lent to the library (NV_ENCODE_LEND_PICTURE) instead of
// copied by it; the last line says how many bytes per picture the library copied.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/CountingSink.h"
#include "common/FeedPictures.h"
#include "binding/NvEncApi.h"

namespace {

bool Set(NVEncoder e, int32_t id, int32_t value) { return NVSetParamValue(e, id, &value) == 0; }

// The command's default peak for the output size, to the kbit/s.
int32_t PeakBitrate(NVSize out) {
  const double kbits = 6000.0 * out.width * out.height / (1920.0 * 1080.0);
  return static_cast<int32_t>(kbits + 0.5) * 1000;
}

// The transcoder's settings for the vandrel command's defaults.
bool Configure(NVEncoder e, NVSize in, NVSize out, NVRate rate, int32_t bFrames) {
  NVAspect aspect{1, 1, 1};
  return NVSetCodec(e, NV_CODEC_H264) == 0 && NVSetDefaultParam(e) == 0 &&
         NVSetParamValue(e, NVVE_OUT_SIZE, &out) == 0 &&
         NVSetParamValue(e, NVVE_IN_SIZE, &in) == 0 &&
         NVSetParamValue(e, NVVE_ASPECT_RATIO, &aspect) == 0 &&
         NVSetParamValue(e, NVVE_FRAME_RATE, &rate) == 0 && Set(e, NVVE_AVG_BITRATE, 0) &&
         Set(e, NVVE_PEAK_BITRATE, PeakBitrate(out)) && Set(e, NVVE_P_INTERVAL, bFrames + 1) &&
         Set(e, NVVE_PROFILE_LEVEL, 0xFF4D) && Set(e, NVVE_RC_TYPE, 3) &&
         Set(e, NVVE_QP_LEVEL_INTRA, 21) && Set(e, NVVE_QP_LEVEL_INTER_P, 24) &&
         Set(e, NVVE_QP_LEVEL_INTER_B, 28) && Set(e, NVVE_DYNAMIC_GOP, 0) &&
         Set(e, NVVE_IDR_PERIOD, 0) && Set(e, NVVE_DEBLOCK_MODE, 1) &&
         Set(e, NVVE_SET_DEINTERLACE, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const bool lend = argc == 10 && std::string(argv[9]) == "lend";
  if (argc != 9 && !lend) {
    std::fprintf(stderr, "usage: %s FILE W H OUT_W OUT_H RATE_NUM RATE_DEN BFRAMES [lend]\n",
                 argv[0]);
    return 2;
  }
  const NVSize in{std::atoi(argv[2]), std::atoi(argv[3])};
  const NVSize out{std::atoi(argv[4]), std::atoi(argv[5])};
  const NVRate rate{std::atoi(argv[6]), std::atoi(argv[7])};
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr || in.width <= 0 || in.height <= 0) return 2;

  NVEncoder e = nullptr;
  CountingSink sink;
  sink.buffer.resize(static_cast<size_t>(out.width) * out.height * 2);
  bool ok = NVCreateEncoder(&e) == 0 && Configure(e, in, out, rate, std::atoi(argv[8]));
  NVRegisterCB(e, CountingSink::Callbacks(), &sink);
  ok = ok && NVCreateHWEncoder(e) == 0;

  size_t buffers = 0;
  const int submitted = FeedPictures(e, file, in.width, in.height, ok, lend, &buffers);
  NVDestroyEncoder(e);
  std::fclose(file);
  const long pictureBytes = static_cast<long>(in.width) * in.height +
                            2L * ((in.width + 1) / 2) * ((in.height + 1) / 2);
  std::printf("pictures=%d delivered=%d\n", submitted, sink.frames);
  std::printf("library copies per picture: %ld bytes (%s; %zu buffers)\n",
              lend ? 0L : pictureBytes, lend ? "lent" : "copied", buffers);
  return ok && sink.frames == submitted ? 0 : 1;
}
