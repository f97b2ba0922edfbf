// A host built only from an installed Vandrel: creates a transcoder, reads its defaults and
// frees it. Prints "width N" and "encoder yes|no" for the packaging tests to check.
#include <vandrel/Vandrel.h>

#include <cstdio>

int main() {
  IVideoTranscoder* transcoder = nullptr;
  try {
    if (!CreateVandrel(&transcoder) || transcoder == nullptr) {
      std::fprintf(stderr, "CreateVandrel gave no transcoder\n");
      return 1;
    }
  } catch (AVException* e) {
    std::fprintf(stderr, "FFmpeg not bound: %s in %s\n", e->functionName, e->modulePath);
    delete e;
    return 1;
  }
  TranscoderParams params{};
  const int32_t rc = transcoder->GetDefaultParams(&params);
  std::printf("width %d\n", static_cast<int>(params.width));
  std::printf("encoder %s\n", IsCUDAAvailable() ? "yes" : "no");
  FreeVandrel(transcoder);
  return rc == 0 ? 0 : 1;
}
