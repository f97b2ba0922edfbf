// Construction, the availability probe and the settings of CVideoEncoder. The output
// container lives in VideoEncoderOutput.cpp, the adapter queries in GpuInfo.cpp.
#include "encoder/VideoEncoder.h"

#include <cstdio>

#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

// n + 1 without signed overflow: the library receives the wrapped value, as it would in
// 32-bit arithmetic.
int32_t PlusOne(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }
}  // namespace

bool DetectHWEncoder() {
  try {
    const NvEncFunctions* functions = GetNvEncFunctions();
    return functions != nullptr && functions->NVGetHWEncodeCaps() == 0;
  } catch (...) {
    return false;
  }
}

void CVideoEncoder::EncoderHandleDeleter::operator()(void* handle) const {
  // A handle exists only when the library was bound.
  if (const NvEncFunctions* functions = GetNvEncFunctions()) functions->NVDestroyEncoder(handle);
}

CVideoEncoder::CVideoEncoder()
    : avcodec((EnsureFFmpegRegistered(), GetAVCodecApi())),
      avformat(GetAVFormatApi()),
      avutil(GetAVUtilApi()) {
  packet.reset(avcodec.av_packet_alloc());
  available = DetectHWEncoder();
  if (available) {
    nvenc = GetNvEncFunctions();
    CreateSession();
  } else {
    VLOG(7) << "CUDA powered video adapter not found";
  }
  VLOG(7) << "CVideoEncoder (CUDA) constructed";
}

void CVideoEncoder::CreateSession() {
  NVEncoder handle = nullptr;
  if (nvenc->NVCreateEncoder(&handle) < 0) {
    VLOG(3) << "CUDA encoder creation failed!";
    available = false;
    return;
  }
  encoderHandle.reset(handle);
  if (nvenc->NVSetCodec(handle, NV_CODEC_H264) != 0) available = false;
}

void CVideoEncoder::ReleaseSession() {
  if (!encoderHandle) return;
  // The handle goes first: once it is destroyed no callback can reach the frame buffer.
  encoderHandle.reset();
  callbackContext.Release();
  // A fresh handle holds only settings until the next job opens it.
  CreateSession();
}

CVideoEncoder::~CVideoEncoder() {
  // The handle goes first: once it is destroyed no callback can reach the frame buffer.
  encoderHandle.reset();
  VLOG(7) << "~CVideoEncoder (CUDA)";
  ReleaseOutput();
}

bool CVideoEncoder::SetQuietly(int32_t id, int32_t value) {
  return nvenc->NVSetParamValue(encoderHandle.get(), id, &value) == 0;
}

bool CVideoEncoder::SetParam(int32_t id, int32_t value) {
  if (!available) return false;
  if (SetQuietly(id, value)) return true;
  VLOG(3) << "Set Param type = " << id;
  return false;
}

bool CVideoEncoder::SetInputSize(int32_t width, int32_t height) {
  if (!available) return false;
  frameParams.width = width;
  frameParams.height = height;
  NVSize size{width, height};
  if (nvenc->NVSetParamValue(encoderHandle.get(), NVVE_IN_SIZE, &size) == 0) return true;
  VLOG(3) << "Error Input Frame size " << width << " : " << height;
  return false;
}

bool CVideoEncoder::SetOutputSize(int32_t width, int32_t height) {
  if (!available) return false;
  outputWidth = width;
  outputHeight = height;
  NVSize size{width, height};
  const bool accepted = nvenc->NVSetParamValue(encoderHandle.get(), NVVE_OUT_SIZE, &size) == 0;
  if (stream) {
    codecContext->width = width;
    codecContext->height = height;
  }
  if (!accepted) {
    VLOG(3) << "Error Output Frame size " << width << " : " << height;
  }
  return accepted;
}

bool CVideoEncoder::SetFrameRate(int32_t num, int32_t den) {
  if (!available) return false;
  NVRate rate{num, den};
  const bool accepted = nvenc->NVSetParamValue(encoderHandle.get(), NVVE_FRAME_RATE, &rate) == 0;
  if (stream) {
    stream->r_frame_rate = AVRational{num, den};
    stream->avg_frame_rate = AVRational{num, den};
    const int64_t ticks = static_cast<int64_t>(num) * codecContext->ticks_per_frame;
    codecContext->time_base = AVRational{den, static_cast<int32_t>(ticks)};
  }
  if (!accepted) {
    VLOG(3) << "Frame rate fail " << num << " : " << den;
  }
  return accepted;
}

bool CVideoEncoder::SetAspectRatio(int32_t x, int32_t y) {
  if (!available) return false;
  if (x == 0 || y == 0) x = y = 1;
  NVAspect aspect{x, y, 1};
  const bool accepted =
      nvenc->NVSetParamValue(encoderHandle.get(), NVVE_ASPECT_RATIO, &aspect) == 0;
  if (stream) {
    codecContext->sample_aspect_ratio = AVRational{x, y};
    stream->sample_aspect_ratio = AVRational{x, y};
  }
  if (!accepted) {
    VLOG(3) << "Aspect ratio fail " << x << " : " << y;
  }
  return accepted;
}

bool CVideoEncoder::SetAvgBitrate(int32_t bitsPerSecond) {
  if (!available) return false;
  const bool accepted = SetQuietly(NVVE_AVG_BITRATE, bitsPerSecond);
  if (stream) codecContext->bit_rate = bitsPerSecond;
  if (!accepted) {
    VLOG(3) << "SetNVVE_AVG_BITRATE FAIL = " << bitsPerSecond;
  }
  return accepted;
}

bool CVideoEncoder::SetPeakBitrate(int32_t bitsPerSecond) {
  if (!available) return false;
  const bool accepted = SetQuietly(NVVE_PEAK_BITRATE, bitsPerSecond);
  if (stream) {
    codecContext->rc_max_rate = bitsPerSecond;
    codecContext->bit_rate_tolerance = bitsPerSecond;
  }
  if (!accepted) {
    VLOG(3) << "NVVE_PEAK_BITRATE FAIL = " << bitsPerSecond;
  }
  return accepted;
}

bool CVideoEncoder::SetPInterval(int32_t bFrames) {
  if (!available) return false;
  const int32_t interval = PlusOne(bFrames);
  const bool accepted = SetQuietly(NVVE_P_INTERVAL, interval);
  if (stream) codecContext->has_b_frames = bFrames;
  if (!accepted) {
    VLOG(3) << "Set P interval FAIL = " << interval;
    std::fputs("Set P interval FAIL\n", stdout);
  }
  return accepted;
}
