// A host that describes one source with the extension and prints what it got, run as a
// process of its own so that the test sees its standard output and error:
//   vandrel_describe_host <libvandrel> <path>   -> "result=<n> streams=<count>"
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "vandrel/VandrelExtension.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) return 3;
  const auto create =
      reinterpret_cast<bool (*)(IVideoTranscoder**)>(dlsym(library, "CreateVandrel"));
  const auto release = reinterpret_cast<void (*)(IVideoTranscoder*)>(dlsym(library, "FreeVandrel"));
  IVideoTranscoder* transcoder = nullptr;
  if (!create || !release || !create(&transcoder) || !transcoder) return 4;
  IVandrelExtension* extension = VandrelFindExtension(library, transcoder);
  if (!extension) return 5;
  std::u16string path;
  for (const char* p = argv[2]; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
  IVandrelSource* source = nullptr;
  const int32_t result = extension->DescribeSource(path.c_str(), &source, nullptr, 0);
  std::printf("result=%d streams=%d\n", result, source ? source->StreamCount() : -1);
  if (source) source->Release();
  release(transcoder);
  return 0;
}
