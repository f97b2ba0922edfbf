// Test tables bound from the stand-in libraries (standin/*.c) with the same mechanism as
// the FFmpeg tables. The functions are only declared here: the tests never link them, they
// bind them at run time.
#pragma once

#include "support/FFmpegApi.h"

#include <dlfcn.h>

#include <string>

extern "C" {
int standin_f0(int x);
int standin_f1(int x);
int standin_f2(int x);
}

#define STANDIN_FUNCTIONS(X) \
  X(standin_f0)              \
  X(standin_f1)              \
  X(standin_f2)

namespace standin {

// Result offsets of the two stand-ins (standin_fN(x) == x + offset + N).
constexpr int kFullOffset = 100;
constexpr int kPartialOffset = 200;

// Whether the file at `path` is loaded in this process right now. Takes no reference.
inline bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

}  // namespace standin
