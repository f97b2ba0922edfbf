// The library's four exports, bound with dlopen/dlsym the way a host binds them.
#pragma once

#include <dlfcn.h>

#include <string>

#include "vandrel/Vandrel.h"

struct HostApi {
  using CreateFn = bool (*)(IVideoTranscoder**);
  using FreeFn = void (*)(IVideoTranscoder*);
  using AvailableFn = bool (*)();
  using InfoFn = bool (*)(IVideoTranscoder*, CUDAInfo*);

  explicit HostApi(const std::string& library) {
    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = dlerror();
      return;
    }
    Create = reinterpret_cast<CreateFn>(dlsym(handle, "CreateVandrel"));
    Free = reinterpret_cast<FreeFn>(dlsym(handle, "FreeVandrel"));
    IsCUDAAvailable = reinterpret_cast<AvailableFn>(dlsym(handle, "IsCUDAAvailable"));
    GetCUDAInfo = reinterpret_cast<InfoFn>(dlsym(handle, "GetCUDAInfo"));
  }
  // The library stays loaded: its tables live until the process ends.
  ~HostApi() = default;
  HostApi(const HostApi&) = delete;
  HostApi& operator=(const HostApi&) = delete;

  bool Bound() const { return handle && Create && Free && IsCUDAAvailable && GetCUDAInfo; }

  void* handle = nullptr;
  std::string error;
  CreateFn Create = nullptr;
  FreeFn Free = nullptr;
  AvailableFn IsCUDAAvailable = nullptr;
  InfoFn GetCUDAInfo = nullptr;
};
