#include "CudaDriver.h"

#include <cstring>
#include <string>
#include <limits>

namespace nvcuvenc {
namespace {

// Device attribute numbers of the CUDA driver API.
constexpr int kAttrClockRate = 13;            // kHz
constexpr int kAttrMultiprocessorCount = 16;
constexpr int kAttrComputeMajor = 75;
constexpr int kAttrComputeMinor = 76;

}  // namespace

const CCudaDriver& CCudaDriver::Instance() {
  // Leaked on purpose, so that the driver is never unloaded, not even by exit's destructors.
  static const CCudaDriver* const driver = new CCudaDriver;
  return *driver;
}

CCudaDriver::CCudaDriver() : library_("libcuda.so.1") {
  // Without the driver, or with one that lacks an entry point, there are no adapters; the
  // first failure's description is not kept, as the library has no log to put it in.
  std::string failure;
  InitFn init = nullptr;
  DeviceGetCountFn getCount = nullptr;
  library_.Bind(init, "cuInit", failure);
  library_.Bind(getCount, "cuDeviceGetCount", failure);
  library_.Bind(deviceGet_, "cuDeviceGet", failure);
  library_.Bind(deviceGetName_, "cuDeviceGetName", failure);
  // The size_t variant of cuDeviceTotalMem is exported under its versioned name.
  library_.Bind(deviceTotalMem_, "cuDeviceTotalMem_v2", failure);
  library_.Bind(deviceGetAttribute_, "cuDeviceGetAttribute", failure);
  if (!failure.empty()) return;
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
