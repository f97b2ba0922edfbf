// The encoder library's functions as one table, bound from a loaded library: libvandrel
// binds it to encode, the command to explain why libvandrel could not.
#pragma once

#include <string>

#include "binding/DynamicLibrary.h"
#include "binding/NvEncApi.h"

struct NvEncFunctions {
#define VANDREL_NVENC_POINTER(result, name, params) result(*name) params = nullptr;
  VANDREL_NVENC_FUNCTIONS(VANDREL_NVENC_POINTER)
#undef VANDREL_NVENC_POINTER
};

// Binds every function of `library` into *functions. Returns "" when all were found, else
// the line on the first one that was not (DynamicLibrary::Missing): it names the library,
// and the symbol or the loader's reason.
inline std::string BindNvEncFunctions(const DynamicLibrary& library, NvEncFunctions* functions) {
  std::string failure;
#define VANDREL_NVENC_RESOLVE(result, name, params) library.Bind(functions->name, #name, failure);
  VANDREL_NVENC_FUNCTIONS(VANDREL_NVENC_RESOLVE)
#undef VANDREL_NVENC_RESOLVE
  return failure;
}
