// A host that describes one source with the extension and prints what it got, run as a
// process of its own so that the test sees its standard output and error:
//   vandrel_describe_host <libvandrel> <path>   -> "result=<n> streams=<count>"
// With <steps> <video> <output> after them, it takes the steps in order: "d" describes
// <path> as above, "t" transcodes <video> into <output> and prints "status=<n>", "v" sets
// the logging library's level to 7.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "orvane/ILogger.h"
#include "vandrel/VandrelExtension.h"

namespace {

std::u16string Utf16(const char* text) {
  std::u16string path;
  for (const char* p = text; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return path;
}

void Describe(IVandrelExtension* extension, const char* path) {
  IVandrelSource* source = nullptr;
  const int32_t result = extension->DescribeSource(Utf16(path).c_str(), &source, nullptr, 0);
  std::printf("result=%d streams=%d\n", result, source ? source->StreamCount() : -1);
  if (source) source->Release();
}

void Transcode(IVideoTranscoder* transcoder, const char* video, const char* output) {
  transcoder->SetInputFile(Utf16(video).c_str());
  transcoder->SetOutputFile(Utf16(output).c_str());
  TranscoderParams params{};
  transcoder->GetDefaultParams(&params);
  transcoder->SetParams(&params);
  transcoder->Start();
  while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::printf("status=%d\n", transcoder->GetStatus());
}

void LogTraces() {
  ILogger* logger = nullptr;
  if (createLogger(&logger) != 0 || logger == nullptr) return;
  logger->SetLevel(7);
  logger->Release();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 3;
  const auto create =
      reinterpret_cast<bool (*)(IVideoTranscoder**)>(dlsym(library, "CreateVandrel"));
  const auto release = reinterpret_cast<void (*)(IVideoTranscoder*)>(dlsym(library, "FreeVandrel"));
  IVideoTranscoder* transcoder = nullptr;
  if (!create || !release || !create(&transcoder) || !transcoder) return 4;
  IVandrelExtension* extension = VandrelFindExtension(library, transcoder);
  if (!extension) return 5;
  const std::string steps = argc == 6 ? argv[3] : "d";
  for (const char step : steps) {
    if (step == 'd') Describe(extension, argv[2]);
    if (step == 't') Transcode(transcoder, argv[4], argv[5]);
    if (step == 'v') LogTraces();
  }
  release(transcoder);
  return 0;
}
