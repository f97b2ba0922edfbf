// A host linked with libvandrel the usual way, with a RUNPATH of its own that names the
// library's folder and nothing set in the environment:
//   vandrel_runpath_host   -> "available=1" when the encoder library beside libvandrel is found
#include <cstdio>

#include "vandrel/Vandrel.h"

int main() {
  std::printf("available=%d\n", IsCUDAAvailable() ? 1 : 0);
  return 0;
}
