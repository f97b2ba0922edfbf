// A host that uses the extension when the library has it, run as a process of its own:
//   vandrel_extension_host <libvandrel> <input> <output> [size=WxH] [name=true|false ...]
// prints "extension: version N" or "extension: not available", sets the named bool
// options when it can, transcodes with the default params (MP4, Matroska for .mkv; the
// size given, else the source's when the extension describes it, which it does for a
// regular file: a pipe is read once, by the job) and prints "status=<n>".
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "vandrel/VandrelExtension.h"

namespace {
std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

bool IsRegularFile(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Sets "name=true|false"; prints what the library answered when it refused.
void SetOption(IVandrelExtension& extension, const std::string& assignment) {
  const size_t equals = assignment.find('=');
  const std::string name = assignment.substr(0, equals);
  const bool value = equals != std::string::npos && assignment.substr(equals + 1) == "true";
  const int32_t result = extension.SetOptionBool(name.c_str(), value);
  if (result != VANDREL_EXT_OK) std::printf("option %s refused: %d\n", name.c_str(), result);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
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
  params.container = EndsWith(argv[3], ".mkv") ? 1 : 0;
  IVandrelExtension* extension = VandrelFindExtension(library, transcoder);
  if (extension) {
    std::printf("extension: version %u\n", extension->Version());
    for (int i = 4; i < argc; ++i) {
      if (std::strncmp(argv[i], "size=", 5) != 0) SetOption(*extension, argv[i]);
    }
    IVandrelSource* source = nullptr;
    if (IsRegularFile(argv[2]) &&
        extension->DescribeSource(Wide(argv[2]).c_str(), &source, nullptr, 0) == VANDREL_EXT_OK) {
      VandrelStreamDescription video{};
      video.size = sizeof video;
      if (source->GetStreamByIndex(source->BestVideoStream(), &video) == VANDREL_EXT_OK) {
        params.streamIndex = video.index;
        params.width = video.codedWidth * video.sampleAspectNum / video.sampleAspectDen;
        params.height = video.codedHeight;
      }
      source->Release();
    }
  } else {
    std::printf("extension: not available\n");
  }
  std::fflush(stdout);
  for (int i = 4; i < argc; ++i) {
    std::sscanf(argv[i], "size=%dx%d", &params.width, &params.height);
  }
  transcoder->SetParams(&params);
  transcoder->SetInputFile(Wide(argv[2]).c_str());
  transcoder->SetOutputFile(Wide(argv[3]).c_str());
  transcoder->Start();
  while (!transcoder->IsFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  transcoder->Stop();
  std::printf("status=%d\n", transcoder->GetStatus());
  release(transcoder);
  return 0;
}
