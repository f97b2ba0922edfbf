#include "EncoderSession.h"

#include <cstring>
#include <thread>
#include <utility>

#include "AdapterList.h"
#include "AnnexB.h"
#include "CodecOptions.h"
#include "CudaDriver.h"
#include "EncodeStage.h"
#include "H264Encoder.h"
#include "PrepareStage.h"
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

CEncoderSession::CEncoderSession() = default;

CEncoderSession::~CEncoderSession() {
  // Stopped first, while the delivery its threads call is still there.
  pipeline_.reset();
}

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
  if (id == NVVE_LENDS_PICTURES) {
    const int32_t lends = 1;
    std::memcpy(value, &lends, sizeof(lends));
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
  // Pictures of the previous stream still waiting are dropped with it.
  pipeline_.reset();
  finished_ = false;
  nextFrameNumber_ = 0;
  leadInLeft_ = settings_.Values().leadIn;
  headers_.clear();
  parameterSets_.clear();
  inputSize_ = settings_.InputSize();
  const EncoderSettings& s = settings_.Values();
  if (!codecSelected_ || s.outputSize.width <= 0 || s.outputSize.height <= 0) return kFailure;
  auto encoder = std::make_unique<CH264Encoder>();
  auto prepare = std::make_unique<CPrepareStage>();
  if (!encoder->Open(s, UseHardware()) ||
      !prepare->Configure(inputSize_, s.outputSize, s.deinterlace != 0, BudgetCpus(s))) {
    return kFailure;
  }
  const std::vector<uint8_t> headers(encoder->Headers().begin(), encoder->Headers().end());
  parameterSets_ = ParameterSetsAnnexB(headers);
  if (parameterSets_.empty()) return kFailure;
  pipeline_ = std::make_unique<CPicturePipeline>(
      std::move(prepare), std::make_unique<CEncodeStage>(std::move(encoder)),
      [this](const AVPacket& packet) { return Deliver(packet); });
  headers_ = headers;
  return 0;
}

int32_t CEncoderSession::GetSPSPPS(unsigned char* buffer, int32_t size, int32_t* used) const {
  if (used != nullptr) *used = 0;
  if (buffer == nullptr || used == nullptr || headers_.empty()) return kFailure;
  const std::vector<uint8_t> units = ParameterSetsLengthPrefixed(headers_);
  if (units.empty() || size < 0 || units.size() > static_cast<size_t>(size)) return kFailure;
  std::memcpy(buffer, units.data(), units.size());
  *used = static_cast<int32_t>(units.size());
  return 0;
}

StageResult CEncoderSession::Deliver(const AVPacket& packet) {
  const FrameInfo info{static_cast<int32_t>(packet.pts), PictureType(packet)};
  std::span<const uint8_t> payload(packet.data, static_cast<size_t>(packet.size));
  // Every key picture carries the parameter sets, so that the stream decodes from there
  // without the container's copy.
  std::span<const uint8_t> prefix;
  if (info.pictureType == 1 && !HasSps(payload)) prefix = parameterSets_;
  deliveringThread_ = std::this_thread::get_id();
  const StageResult delivered = delivery_.Deliver(info, prefix, payload);
  deliveringThread_ = std::thread::id();
  return delivered;
}

bool CEncoderSession::DeliveringOnThisThread() const {
  return deliveringThread_.load() == std::this_thread::get_id();
}

int32_t CEncoderSession::EncodeFrame(const EncodeFrameParams* params, CPictureLoan loan) {
  if (!pipeline_ || finished_) return kFailure;
  const bool last = params != nullptr && params->lastFrame != 0;
  // Every submitted picture takes its number, also one that is refused, so that the
  // caller's count and ours stay paired. Pictures that lead the stream in take none: they
  // travel with the numbers -n .. -1, which the prepare stage drops once it has seen them.
  const int64_t number =
      leadInLeft_ > 0 && !last ? -static_cast<int64_t>(leadInLeft_--) : nextFrameNumber_++;
  if (params == nullptr) return kFailure;

  const bool fits = params->width == inputSize_.width && params->height == inputSize_.height &&
                    params->pictureStructure == kFramePicture;
  const auto view = fits ? DescribeSurface(*params) : std::nullopt;
  // After a failure on a stage no copy is made: the call returns at once.
  const bool accepted =
      view.has_value() && pipeline_->Send(*view, number, std::move(loan)) == StageResult::kOk;
  if (last) finished_ = true;
  // What failed on the stages since the previous call is reported here; the last call
  // waits for the end of the stream and reports whatever failed in it.
  const StageResult stages = last ? pipeline_->Finish() : pipeline_->Poll();
  return accepted && stages == StageResult::kOk ? 0 : kFailure;
}

}  // namespace nvcuvenc
