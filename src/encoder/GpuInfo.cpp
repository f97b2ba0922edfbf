// The adapter queries of CVideoEncoder: every adapter the encoder library reports is
// described in the log, and the fastest one is handed to the caller.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "encoder/VideoEncoder.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

struct SmCores {
  int32_t key;  // major x 16 + minor
  int32_t cores;
};

constexpr SmCores kCoresPerSm[] = {
    {0x10, 8}, {0x11, 8}, {0x12, 8}, {0x13, 8}, {0x20, 32}, {0x21, 48}, {0x30, 192},
};

// One adapter's four log records.
void LogAdapter(const GpuAttributes& gpu, int32_t cores) {
  // The library may fill the whole name field without a terminating zero.
  const std::string name(gpu.name, strnlen(gpu.name, sizeof gpu.name));
  const float megabytes = std::ceil(static_cast<float>(gpu.totalMemory) * (1.0f / 1048576.0f));
  const float megahertz = static_cast<float>(gpu.clockRate) / 1000.0f;
  VLOG(6) << " GPU Device " << gpu.ordinal << " ( SM " << gpu.smMajor << "." << gpu.smMinor
          << " ) : " << name;
  VLOG(6) << " Total Memory : " << megabytes << " MBytes";
  VLOG(6) << " GPU Clock    : " << megahertz << " MHz";
  VLOG(6) << " GPU Processor info: " << gpu.multiprocessorCount << " MPs / "
          << static_cast<int64_t>(cores) * gpu.multiprocessorCount << " cores";
}
}  // namespace

int32_t CoresPerMultiprocessor(int32_t major, int32_t minor) {
  // Computed in unsigned arithmetic: absurd versions must not overflow.
  const auto key = static_cast<int32_t>(static_cast<uint32_t>(major) * 16u +
                                        static_cast<uint32_t>(minor));
  for (const SmCores& row : kCoresPerSm) {
    if (row.key == key) return row.cores;
  }
  return major >= 3 ? 256 : -1;
}

int32_t CVideoEncoder::HardwareAdapters() {
  if (!available) return 0;
  NVEncoder made = nullptr;
  if (nvenc->NVCreateEncoder(&made) < 0) return 0;
  const std::unique_ptr<void, EncoderHandleDeleter> own(made);
  int32_t count = 0;
  if (nvenc->NVGetParamValue(own.get(), NVVE_GET_GPU_COUNT, &count) != 0) return 0;
  int32_t adapters = 0;
  for (int32_t i = 0; i < count; ++i) {
    GpuAttributes gpu{};
    gpu.ordinal = i;
    if (nvenc->NVGetParamValue(own.get(), NVVE_GET_GPU_ATTRIBUTES, &gpu) == 0 &&
        gpu.multiprocessorCount > 0) {
      ++adapters;
    }
  }
  return adapters;
}

bool CVideoEncoder::GetGPUInfo(char* name, uint32_t* score) {
  if (!available || !name || !score) return false;
  // Not the job's handle: a job may destroy and replace that one meanwhile.
  NVEncoder made = nullptr;
  if (nvenc->NVCreateEncoder(&made) < 0) {
    VLOG(3) << "CUDA encoder creation failed!";
    return false;
  }
  const std::unique_ptr<void, EncoderHandleDeleter> own(made);
  NVEncoder handle = own.get();
  int32_t count = 0;
  if (nvenc->NVGetParamValue(handle, NVVE_GET_GPU_COUNT, &count) != 0) {
    VLOG(3) << "NVVE_GET_GPU_COUNT error !";
  }
  VLOG(6) << "[ " << count << " CUDA capable GPU(s) found ]";
  uint32_t best = 0;
  for (int32_t i = 0; i < count; ++i) {
    GpuAttributes gpu{};
    gpu.ordinal = i;
    if (nvenc->NVGetParamValue(handle, NVVE_GET_GPU_ATTRIBUTES, &gpu) != 0) {
      VLOG(3) << "NVVE_GET_GPU_ATTRIBUTES error !";
    }
    const int32_t cores = CoresPerMultiprocessor(gpu.smMajor, gpu.smMinor);
    // The score wraps modulo 2^32, as the host's 32-bit field does.
    const uint32_t adapterScore = static_cast<uint32_t>(gpu.multiprocessorCount) *
                                  static_cast<uint32_t>(gpu.clockRate) *
                                  static_cast<uint32_t>(cores) * 2u;
    LogAdapter(gpu, cores);
    if (adapterScore > best) {
      best = adapterScore;
      const size_t length = strnlen(gpu.name, 255);
      std::memcpy(name, gpu.name, length);
      name[length] = '\0';
    }
  }
  *score = best;
  return count > 0;
}
