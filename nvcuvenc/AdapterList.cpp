/*
 * Lists the CUDA driver's adapters, or a single software entry named after the processor when the
 * driver reports none. Count and Describe both ask the driver for its device count, so they choose
 * the same kind of entry.
 */
#include "AdapterList.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "CodecOptions.h"
#include "CudaDriver.h"

namespace nvcuvenc {
namespace {

std::string ProcessorModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) break;
    // The value starts after the colon and its padding; a blank value leaves the loop running to
    // try the next matching line.
    const auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  return "unknown processor";
}

}  // namespace

std::string CAdapterList::SoftwareEntryName() {
  return std::string(kSoftwareEncoder) + " (software) on " + ProcessorModel();
}

int32_t CAdapterList::Count() {
  const int32_t gpus = CCudaDriver::Instance().DeviceCount();
  return gpus > 0 ? gpus : 1;
}

bool CAdapterList::Describe(GpuAttributes& attributes) {
  const int32_t ordinal = attributes.ordinal;
  const CCudaDriver& driver = CCudaDriver::Instance();
  if (driver.DeviceCount() > 0) return driver.Describe(ordinal, attributes);
  // Count reports 1 in this case, so 0 is the only valid ordinal.
  if (ordinal != 0) return false;
  // No graphics adapter: no SM version, no adapter memory, no multiprocessors and no
  // adapter clock, so that nothing reads like a GPU and the entry scores zero.
  const std::string name = SoftwareEntryName();
  std::memset(attributes.name, 0, sizeof(attributes.name));
  // Copying at most one byte less than the cleared field keeps a zero at the end, even when a long
  // processor name is cut.
  std::memcpy(attributes.name, name.data(), std::min(name.size(), sizeof(attributes.name) - 1));
  attributes.totalMemory = 0;
  attributes.smMajor = 0;
  attributes.smMinor = 0;
  attributes.clockRate = 0;
  attributes.multiprocessorCount = 0;
  attributes.reserved = 0;
  return true;
}

}  // namespace nvcuvenc
