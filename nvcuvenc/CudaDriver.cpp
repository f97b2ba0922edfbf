#include "CudaDriver.h"

#include <dlfcn.h>

#include <cstring>
#include <limits>

namespace nvcuvenc {
namespace {

// Device attribute numbers of the CUDA driver API.
constexpr int kAttrClockRate = 13;            // kHz
constexpr int kAttrMultiprocessorCount = 16;
constexpr int kAttrComputeMajor = 75;
constexpr int kAttrComputeMinor = 76;

template <typename Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

const CCudaDriver& CCudaDriver::Instance() {
  static const CCudaDriver driver;
  return driver;
}

CCudaDriver::CCudaDriver() {
  library_ = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return;
  auto init = Symbol<InitFn>(library_, "cuInit");
  auto getCount = Symbol<DeviceGetCountFn>(library_, "cuDeviceGetCount");
  deviceGet_ = Symbol<DeviceGetFn>(library_, "cuDeviceGet");
  deviceGetName_ = Symbol<DeviceGetNameFn>(library_, "cuDeviceGetName");
  // The size_t variant of cuDeviceTotalMem is exported under its versioned name.
  deviceTotalMem_ = Symbol<DeviceTotalMemFn>(library_, "cuDeviceTotalMem_v2");
  deviceGetAttribute_ = Symbol<DeviceGetAttributeFn>(library_, "cuDeviceGetAttribute");
  if (!init || !getCount || !deviceGet_ || !deviceGetName_ || !deviceTotalMem_ ||
      !deviceGetAttribute_) {
    return;
  }
  int count = 0;
  if (init(0) == 0 && getCount(&count) == 0 && count > 0) deviceCount_ = count;
}

bool CCudaDriver::Describe(int32_t ordinal, GpuAttributes& attributes) const {
  if (ordinal < 0 || ordinal >= deviceCount_) return false;
  int device = 0;
  if (deviceGet_(&device, ordinal) != 0) return false;
  char name[sizeof(attributes.name)] = {};
  size_t memory = 0;
  int clock = 0;
  int processors = 0;
  int major = 0;
  int minor = 0;
  if (deviceGetName_(name, static_cast<int>(sizeof(name)) - 1, device) != 0 ||
      deviceTotalMem_(&memory, device) != 0 ||
      deviceGetAttribute_(&clock, kAttrClockRate, device) != 0 ||
      deviceGetAttribute_(&processors, kAttrMultiprocessorCount, device) != 0 ||
      deviceGetAttribute_(&major, kAttrComputeMajor, device) != 0 ||
      deviceGetAttribute_(&minor, kAttrComputeMinor, device) != 0) {
    return false;
  }
  std::memcpy(attributes.name, name, sizeof(name));
  attributes.totalMemory = memory > std::numeric_limits<uint32_t>::max()
                               ? std::numeric_limits<uint32_t>::max()
                               : static_cast<uint32_t>(memory);
  attributes.smMajor = major;
  attributes.smMinor = minor;
  attributes.clockRate = clock;
  attributes.multiprocessorCount = processors;
  return true;
}

}  // namespace nvcuvenc
