// A host built against the header of the previous release (previous/vandrel/Vandrel.h, kept
// as it was shipped) and nothing else: it must run unchanged against the new library.
//   vandrel_previous_host <libvandrel> <input> <output.mp4>
// prints "defaults=<ok|changed> status=<n> progress=<p>" and exits 0 once the job ended.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vandrel/Vandrel.h"

namespace {
bool DefaultsAsShipped(const TranscoderParams& p) {
  const int32_t shipped[21] = {0, 1, 0, 320, 240, 1, 1, 0, 1, 1, 0,
                               0, 0, 0, 6000000, 0, 0, 0, 0, 0, 0};
  return std::memcmp(&p, shipped, sizeof shipped) == 0;
}

std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::printf("dlopen: %s\n", dlerror());
    return 3;
  }
  const auto create =
      reinterpret_cast<bool (*)(IVideoTranscoder**)>(dlsym(library, "CreateVandrel"));
  const auto release = reinterpret_cast<void (*)(IVideoTranscoder*)>(dlsym(library, "FreeVandrel"));
  if (!create || !release) return 3;
  IVideoTranscoder* transcoder = nullptr;
  if (!create(&transcoder) || !transcoder) return 4;
  TranscoderParams params;
  transcoder->GetDefaultParams(&params);
  const bool shipped = DefaultsAsShipped(params);
  params.width = 160;
  params.height = 128;
  transcoder->SetParams(&params);
  transcoder->SetInputFile(Wide(argv[2]).c_str());
  transcoder->SetOutputFile(Wide(argv[3]).c_str());
  transcoder->Start();
  while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transcoder->Stop();
  double progress = 0.0;
  transcoder->GetProgress(&progress);
  std::printf("defaults=%s status=%d progress=%.2f\n", shipped ? "ok" : "changed",
              transcoder->GetStatus(), progress);
  release(transcoder);
  return 0;
}
