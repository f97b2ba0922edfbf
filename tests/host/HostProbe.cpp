// A small host for the host tests, run as its own process so that the loader sees only the
// libraries of one folder:
//   vandrel_host_probe <libvandrel> <log file> available   -> "available=0 0"
//   vandrel_host_probe <libvandrel> <log file> info        -> "info=1 untouched=0 score=... name=..."
//   vandrel_host_probe <libvandrel> <log file> create      -> "created" or "AVException <function>"
// The library's log goes to <log file> at level 7.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/HostApi.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  setenv("ORVANE_LOG_LEVEL", "7", 1);
  setenv("ORVANE_LOG_FILE", argv[2], 1);
  HostApi api(argv[1]);
  if (!api.Bound()) {
    std::printf("unbound %s\n", api.error.c_str());
    return 3;
  }
  const std::string mode = argv[3];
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
