// A small host for the host tests, run as its own process so that the loader sees only the
// libraries of one folder:
//   vandrel_host_probe <libvandrel> <log file> available   -> "available=0 0"
//   vandrel_host_probe <libvandrel> <log file> info        -> "info=1 untouched=0 score=... name=..."
//   vandrel_host_probe <libvandrel> <log file> create      -> "created" or "AVException <function>"
//   vandrel_host_probe <libvandrel> <log file> transcode <input> <output>
//                                                          -> nothing; exit status 0 on success
// The library's log goes to <log file> at level 7; with "-" for <log file> the logging
// library's own settings hold (the environment's, or level 3 on standard error).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/HostApi.h"

namespace {

// UTF-8 paths of ASCII characters, as the tests make them.
std::u16string Utf16(const char* text) {
  std::u16string out;
  for (const char* p = text; *p; ++p) out += char16_t(static_cast<unsigned char>(*p));
  return out;
}

// One job with the default settings, as an embedding host runs it; nothing printed.
int Transcode(HostApi& api, const char* input, const char* output) {
  IVideoTranscoder* transcoder = nullptr;
  if (!api.Create(&transcoder) || !transcoder) return 4;
  TranscoderParams params;
  transcoder->GetDefaultParams(&params);
  transcoder->SetParams(&params);
  transcoder->SetInputFile(Utf16(input).c_str());
  transcoder->SetOutputFile(Utf16(output).c_str());
  transcoder->Start();
  while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int32_t status = transcoder->GetStatus();
  api.Free(transcoder);
  return status == 0 ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  const bool transcode = argc == 6 && std::strcmp(argv[3], "transcode") == 0;
  if (argc != 4 && !transcode) return 2;
  if (std::strcmp(argv[2], "-") != 0) {
    setenv("ORVANE_LOG_LEVEL", "7", 1);
    setenv("ORVANE_LOG_FILE", argv[2], 1);
  }
  HostApi api(argv[1]);
  if (!api.Bound()) {
    std::printf("unbound %s\n", api.error.c_str());
    return 3;
  }
  const std::string mode = argv[3];
  if (transcode) return Transcode(api, argv[4], argv[5]);
  if (mode == "available") {
    const bool first = api.IsCUDAAvailable();
    const bool second = api.IsCUDAAvailable();
    std::printf("available=%d %d\n", first, second);
    return 0;
  }
  if (mode == "info") {
    IVideoTranscoder* transcoder = nullptr;
    api.Create(&transcoder);
    if (!transcoder) return 4;
    CUDAInfo info;
    std::memset(&info, 0xAB, sizeof info);
    CUDAInfo before = info;
    const bool result = api.GetCUDAInfo(transcoder, &info);
    const bool untouched = std::memcmp(&info, &before, sizeof info) == 0;
    api.Free(transcoder);
    std::printf("info=%d untouched=%d", result, untouched);
    if (result) std::printf(" score=%u name=%.255s", info.score, info.name);
    std::printf("\n");
    return 0;
  }
  if (mode == "create") {
    IVideoTranscoder* transcoder = reinterpret_cast<IVideoTranscoder*>(&api);  // a sentinel
    try {
      api.Create(&transcoder);
    } catch (AVException* e) {
      std::printf("AVException %s stored=%d module=%d\n", e->functionName,
                  transcoder != reinterpret_cast<IVideoTranscoder*>(&api), e->modulePath[0] != 0);
      delete e;
      return 0;
    }
    std::printf("created\n");
    api.Free(transcoder);
    return 0;
  }
  return 2;
}
