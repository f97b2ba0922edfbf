// Construction, the availability probe and the settings of CVideoEncoder. The output
// container lives in VideoEncoderOutput.cpp, the adapter queries in GpuInfo.cpp.
#include "encoder/VideoEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVENC";
constexpr const char* kLogSource = "VideoEncoder";

// n + 1 without signed overflow: the library receives the wrapped value, as it would in
// 32-bit arithmetic.
int32_t PlusOne(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// What a setting the library refuses reports: a level-3 line, the value it sent following
// `logged`, and for one of them a line on stdout as well.
struct Refusal {
  int32_t id;
  const char* logged;
  const char* printed;  // null for none
};

constexpr Refusal kRefusals[] = {
    {NVVE_IN_SIZE, "Error Input Frame size ", nullptr},
    {NVVE_OUT_SIZE, "Error Output Frame size ", nullptr},
    {NVVE_FRAME_RATE, "Frame rate fail ", nullptr},
    {NVVE_ASPECT_RATIO, "Aspect ratio fail ", nullptr},
    {NVVE_AVG_BITRATE, "SetNVVE_AVG_BITRATE FAIL = ", nullptr},
    {NVVE_PEAK_BITRATE, "NVVE_PEAK_BITRATE FAIL = ", nullptr},
    {NVVE_P_INTERVAL, "Set P interval FAIL = ", "Set P interval FAIL\n"},
};

const Refusal& RefusalOf(int32_t id) {
  for (const Refusal& refusal : kRefusals) {
    if (refusal.id == id) return refusal;
  }
  std::abort();  // every setter's id is listed
}

// A sent value as a refusal shows it: "a : b" for pairs, the number for one.
std::string Text(int32_t value) { return std::to_string(value); }
std::string Text(const NVSize& size) {
  return std::to_string(size.width) + " : " + std::to_string(size.height);
}
std::string Text(const NVRate& rate) {
  return std::to_string(rate.num) + " : " + std::to_string(rate.den);
}
std::string Text(const NVAspect& aspect) {
  return std::to_string(aspect.x) + " : " + std::to_string(aspect.y);
}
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
  return Send(NVVE_IN_SIZE, NVSize{width, height}, [] {});
}

bool CVideoEncoder::SetOutputSize(int32_t width, int32_t height) {
  if (!available) return false;
  outputWidth = width;
  outputHeight = height;
  return Send(NVVE_OUT_SIZE, NVSize{width, height}, [&] {
    codecContext->width = width;
    codecContext->height = height;
  });
}

bool CVideoEncoder::SetFrameRate(int32_t num, int32_t den) {
  return Send(NVVE_FRAME_RATE, NVRate{num, den}, [&] {
    stream->r_frame_rate = AVRational{num, den};
    stream->avg_frame_rate = AVRational{num, den};
    const int64_t ticks = static_cast<int64_t>(num) * codecContext->ticks_per_frame;
    codecContext->time_base = AVRational{den, static_cast<int32_t>(ticks)};
  });
}

bool CVideoEncoder::SetAspectRatio(int32_t x, int32_t y) {
  if (x == 0 || y == 0) x = y = 1;
  return Send(NVVE_ASPECT_RATIO, NVAspect{x, y, 1}, [&] {
    codecContext->sample_aspect_ratio = AVRational{x, y};
    stream->sample_aspect_ratio = AVRational{x, y};
  });
}

bool CVideoEncoder::SetAvgBitrate(int32_t bitsPerSecond) {
  return Send(NVVE_AVG_BITRATE, bitsPerSecond, [&] { codecContext->bit_rate = bitsPerSecond; });
}

bool CVideoEncoder::SetPeakBitrate(int32_t bitsPerSecond) {
  return Send(NVVE_PEAK_BITRATE, bitsPerSecond, [&] {
    codecContext->rc_max_rate = bitsPerSecond;
    codecContext->bit_rate_tolerance = bitsPerSecond;
  });
}

bool CVideoEncoder::SetPInterval(int32_t bFrames) {
  return Send(NVVE_P_INTERVAL, PlusOne(bFrames), [&] { codecContext->has_b_frames = bFrames; });
}

template <class Value, class Mirror>
bool CVideoEncoder::Send(int32_t id, Value value, Mirror mirror) {
  if (!available) return false;
  const bool accepted = nvenc->NVSetParamValue(encoderHandle.get(), id, &value) == 0;
  // The output's stream takes the setting whether or not the library did.
  if (stream) mirror();
  if (!accepted) {
    const Refusal& refusal = RefusalOf(id);
    VLOG(3) << refusal.logged << Text(value);
    if (refusal.printed) std::fputs(refusal.printed, stdout);
  }
  return accepted;
}
