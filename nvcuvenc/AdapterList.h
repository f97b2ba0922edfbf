// What ids 41 and 42 report: the NVIDIA adapters the CUDA driver knows, or, without any,
// one entry for the software encoder on this machine's processor.
#pragma once

#include <cstdint>
#include <string>

#include "binding/NvEncApi.h"

namespace nvcuvenc {

class CAdapterList {
 public:
  // Number of entries (at least 1).
  static int32_t Count();

  // Fills the entry whose ordinal `attributes` carries; keeps the ordinal. False for an
  // ordinal outside 0 .. Count() - 1 or an adapter that does not answer.
  static bool Describe(GpuAttributes& attributes);

  // The name of the software entry: "libx264 (software) on <processor model>".
  static std::string SoftwareEntryName();
};

}  // namespace nvcuvenc
