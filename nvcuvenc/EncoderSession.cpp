#include "EncoderSession.h"

#include <cstring>

#include "AdapterList.h"
#include "AnnexB.h"
#include "CodecOptions.h"
#include "CudaDriver.h"
#include "SurfaceLayout.h"

namespace nvcuvenc {
namespace {

constexpr int32_t kFailure = -1;
constexpr int32_t kFramePicture = 3;  // pictureStructure: a whole frame

bool UseHardware() { return CCudaDriver::Instance().DeviceCount() > 0; }

// Picture type of an encoded frame: 1 for a random access point (IDR), 3 for B, 2 for
// every other picture, including an I picture that later pictures may reach across.
int32_t PictureType(const AVPacket& packet) {
  if ((packet.flags & AV_PKT_FLAG_KEY) != 0) return 1;
  size_t size = 0;
  const uint8_t* stats = av_packet_get_side_data(&packet, AV_PKT_DATA_QUALITY_STATS, &size);
  // Encoder statistics: quality (4 bytes), then the picture type.
  if (stats != nullptr && size >= 5 && stats[4] == AV_PICTURE_TYPE_B) return 3;
  return 2;
}

}  // namespace

CEncoderSession::CEncoderSession() : packet_(av_packet_alloc()) {}

bool CEncoderSession::EncoderAvailable() {
  static const bool available = (UseHardware() && CH264Encoder::CanOpen(kHardwareEncoder)) ||
                                CH264Encoder::CanOpen(kSoftwareEncoder);
  return available;
}

int32_t CEncoderSession::SetCodec(int32_t codec) {
  if (codec != NV_CODEC_H264) return kFailure;
  codecSelected_ = true;
  return 0;
}

int32_t CEncoderSession::SetDefaultParam() {
  settings_.Reset();
  return 0;
}

int32_t CEncoderSession::SetParam(int32_t id, const void* value) {
  return settings_.Set(id, value);
}

int32_t CEncoderSession::GetParam(int32_t id, void* value) const {
  if (value == nullptr) return kFailure;
  if (id == NVVE_GET_GPU_COUNT) {
    const int32_t count = CAdapterList::Count();
    std::memcpy(value, &count, sizeof(count));
    return 0;
  }
  if (id == NVVE_GET_GPU_ATTRIBUTES) {
    GpuAttributes attributes{};
    std::memcpy(&attributes.ordinal, value, sizeof(attributes.ordinal));
    if (!CAdapterList::Describe(attributes)) return kFailure;
    std::memcpy(value, &attributes, sizeof(attributes));
    return 0;
  }
  return settings_.Get(id, value);
}

void CEncoderSession::RegisterCallbacks(const EncoderCallbacks& callbacks, void* user) {
  delivery_.Register(callbacks, user);
}

int32_t CEncoderSession::CreateHWEncoder() {
  const EncoderSettings& s = settings_.Values();
  finished_ = false;
  nextFrameNumber_ = 0;
  parameterSets_.clear();
  inputSize_ = settings_.InputSize();
  if (!codecSelected_ || !packet_ || s.outputSize.width <= 0 || s.outputSize.height <= 0 ||
      !encoder_.Open(s, UseHardware()) ||
      !pipeline_.Configure(inputSize_, s.outputSize, s.deinterlace != 0,
                           encoder_.CopiesPictureAtOnce())) {
    return kFailure;
  }
  parameterSets_ = ParameterSetsAnnexB(encoder_.Headers());
  return parameterSets_.empty() ? kFailure : 0;
}

int32_t CEncoderSession::GetSPSPPS(unsigned char* buffer, int32_t size, int32_t* used) const {
  if (used != nullptr) *used = 0;
  if (buffer == nullptr || used == nullptr || !encoder_.IsOpen()) return kFailure;
  const std::vector<uint8_t> units = ParameterSetsLengthPrefixed(encoder_.Headers());
  if (units.empty() || size < 0 || units.size() > static_cast<size_t>(size)) return kFailure;
  std::memcpy(buffer, units.data(), units.size());
  *used = static_cast<int32_t>(units.size());
  return 0;
}

void CEncoderSession::Deliver(const AVPacket& packet) {
  const FrameInfo info{static_cast<int32_t>(packet.pts), PictureType(packet)};
  std::span<const uint8_t> payload(packet.data, static_cast<size_t>(packet.size));
  // Every key picture carries the parameter sets, so that the stream decodes from there
  // without the container's copy.
  std::span<const uint8_t> prefix;
  if (info.pictureType == 1 && !HasSps(payload)) prefix = parameterSets_;
  if (!delivery_.Deliver(info, prefix, payload)) deliveryFailed_ = true;
}

bool CEncoderSession::Drain() {
  for (;;) {
    const int result = encoder_.Receive(packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return false;
    Deliver(*packet_);
    av_packet_unref(packet_.get());
  }
}

bool CEncoderSession::Submit(AVFrame* picture) {
  return encoder_.Send(picture) >= 0 && Drain();
}

int32_t CEncoderSession::EncodeFrame(const EncodeFrameParams* params) {
  if (!encoder_.IsOpen() || finished_) return kFailure;
  // Every submitted picture takes its number, also one that is refused, so that the
  // caller's count and ours stay paired.
  const uint32_t number = nextFrameNumber_++;
  if (params == nullptr) return kFailure;
  deliveryFailed_ = false;
  const auto sink = [this](AVFrame* picture) { return Submit(picture); };

  bool ok = params->width == inputSize_.width && params->height == inputSize_.height &&
            params->pictureStructure == kFramePicture;
  const auto view = ok ? DescribeSurface(*params) : std::nullopt;
  ok = view.has_value() && pipeline_.Push(*view, number, sink);
  if (params->lastFrame != 0) {
    finished_ = true;
    const bool flushed = pipeline_.Finish(sink) && encoder_.Send(nullptr) >= 0 && Drain();
    ok = ok && flushed;
  }
  return ok && !deliveryFailed_ ? 0 : kFailure;
}

}  // namespace nvcuvenc
