// The CUDA driver library (libcuda.so.1), loaded at run time when present, for counting
// and describing NVIDIA adapters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/DynamicLibrary.h"
#include "binding/NvEncApi.h"

namespace nvcuvenc {

class CCudaDriver {
 public:
  // The process-wide driver, loaded and initialised on first use. Never released: the
  // driver stays loaded for the life of the process.
  static const CCudaDriver& Instance();

  // Adapters the driver reports; 0 without driver, without adapters or when cuInit fails.
  int32_t DeviceCount() const { return deviceCount_; }

  // Fills name, memory, SM version, clock and multiprocessor count of adapter `ordinal`;
  // false when the driver does not answer for it. Memory above 4 GiB - 1 is reported as
  // 0xFFFFFFFF, the largest value the record holds.
  bool Describe(int32_t ordinal, GpuAttributes& attributes) const;

 private:
  CCudaDriver();

  // Entry points as the CUDA driver API documents them (results: 0 = success).
  using InitFn = int (*)(unsigned int flags);
  using DeviceGetCountFn = int (*)(int* count);
  using DeviceGetFn = int (*)(int* device, int ordinal);
  using DeviceGetNameFn = int (*)(char* name, int length, int device);
  using DeviceTotalMemFn = int (*)(std::size_t* bytes, int device);
  using DeviceGetAttributeFn = int (*)(int* value, int attribute, int device);

  DynamicLibrary library_;
  DeviceGetFn deviceGet_ = nullptr;
  DeviceGetNameFn deviceGetName_ = nullptr;
  DeviceTotalMemFn deviceTotalMem_ = nullptr;
  DeviceGetAttributeFn deviceGetAttribute_ = nullptr;
  int32_t deviceCount_ = 0;
};

}  // namespace nvcuvenc
