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
// Pictures that may wait for each of the session's threads. One is enough to keep a thread
// busy (the stage before it works on the next while one waits and one is in hand); each
// more costs a whole picture of memory (3 MB at 1080p) and measured no faster.
constexpr size_t kQueuedPictures = 1;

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

// On the caller's thread, an encoder that copies a picture at once may read the caller's
// memory directly. (On the session's threads every picture is the library's own copy.)
PictureHandoff HandoffFor(const CH264Encoder& encoder) {
  return encoder.CopiesPictureAtOnce() ? PictureHandoff::kLend : PictureHandoff::kBorrow;
}

}  // namespace

CEncoderSession::CEncoderSession() : packet_(av_packet_alloc()) {}

CEncoderSession::~CEncoderSession() {
  prepareThread_.Stop();
  encodeThread_.Stop();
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
  // The encode thread reads the callbacks while it delivers.
  prepareThread_.Wait();
  encodeThread_.Wait();
  delivery_.Register(callbacks, user);
}

int32_t CEncoderSession::CreateHWEncoder() {
  const EncoderSettings& s = settings_.Values();
  // Pictures of the previous stream still waiting are dropped with it.
  prepareThread_.Stop();
  encodeThread_.Stop();
  finished_ = false;
  threadFailed_ = false;
  nextFrameNumber_ = 0;
  parameterSets_.clear();
  inputSize_ = settings_.InputSize();
  if (!codecSelected_ || !packet_ || s.outputSize.width <= 0 || s.outputSize.height <= 0 ||
      !encoder_.Open(s, UseHardware()) ||
      !pipeline_.Configure(inputSize_, s.outputSize, s.deinterlace != 0, HandoffFor(encoder_))) {
    return kFailure;
  }
  parameterSets_ = ParameterSetsAnnexB(encoder_.Headers());
  if (parameterSets_.empty()) return kFailure;
  if (encoder_.EncodesInParallel()) {
    encodeThread_.Start([this](AVFrame* picture) { return Submit(picture); }, kQueuedPictures);
    prepareThread_.Start([this](AVFrame* copy) { return Prepare(copy); }, kQueuedPictures);
  }
  return 0;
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

bool CEncoderSession::Deliver(const AVPacket& packet) {
  const FrameInfo info{static_cast<int32_t>(packet.pts), PictureType(packet)};
  std::span<const uint8_t> payload(packet.data, static_cast<size_t>(packet.size));
  // Every key picture carries the parameter sets, so that the stream decodes from there
  // without the container's copy.
  std::span<const uint8_t> prefix;
  if (info.pictureType == 1 && !HasSps(payload)) prefix = parameterSets_;
  return delivery_.Deliver(info, prefix, payload);
}

bool CEncoderSession::Drain() {
  // A frame that cannot be delivered does not hold back the ones after it.
  bool delivered = true;
  for (;;) {
    const int result = encoder_.Receive(packet_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return delivered;
    if (result < 0) return false;
    delivered = Deliver(*packet_) && delivered;
    av_packet_unref(packet_.get());
  }
}

bool CEncoderSession::Submit(AVFrame* picture) {
  return encoder_.Send(picture) >= 0 && Drain();
}

bool CEncoderSession::Hand(AVFrame* picture) {
  if (!encodeThread_.Running()) return Submit(picture);
  // On the prepare thread the pipeline hands over reference-counted pictures only (the
  // copy NVEncodeFrame made, or a converted, scaled or deinterlaced one from a pool); the
  // reference keeps the bytes while the picture waits.
  FramePtr reference(av_frame_clone(picture));
  return reference != nullptr && encodeThread_.Post(std::move(reference));
}

bool CEncoderSession::Prepare(AVFrame* copy) {
  const auto sink = [this](AVFrame* picture) { return Hand(picture); };
  if (copy == nullptr) {
    // The encoder is drained even when the deinterlacer failed, so that every frame it
    // holds is delivered.
    const bool flushed = pipeline_.Finish(sink);
    return encodeThread_.Post(nullptr) && flushed;
  }
  return pipeline_.Push(CSurfaceCopier::ViewOf(*copy), copy->pts, sink);
}

bool CEncoderSession::RunHere(const SurfaceView* view, uint32_t number, bool last) {
  const auto sink = [this](AVFrame* picture) { return Hand(picture); };
  bool ok = view != nullptr && pipeline_.Push(*view, number, sink);
  if (last) {
    const bool flushed = pipeline_.Finish(sink);
    ok = Submit(nullptr) && flushed && ok;
  }
  return ok;
}

bool CEncoderSession::RunOnThreads(const SurfaceView* view, uint32_t number, bool last) {
  bool ok = false;
  if (view != nullptr) {
    // The caller's memory is free again when this call returns.
    FramePtr copy = copier_.Copy(*view, number);
    ok = copy != nullptr && prepareThread_.Post(std::move(copy));
  }
  if (last) {
    const bool posted = prepareThread_.Post(nullptr);
    prepareThread_.Wait();
    encodeThread_.Wait();
    ok = posted && ok;
  }
  return ok;
}

bool CEncoderSession::TakeThreadFailure() {
  const bool prepareFailed = prepareThread_.TakeFailure();
  const bool encodeFailed = encodeThread_.TakeFailure();
  return prepareFailed || encodeFailed;
}

int32_t CEncoderSession::EncodeFrame(const EncodeFrameParams* params) {
  if (!encoder_.IsOpen() || finished_) return kFailure;
  // Every submitted picture takes its number, also one that is refused, so that the
  // caller's count and ours stay paired.
  const uint32_t number = nextFrameNumber_++;
  if (params == nullptr) return kFailure;

  const bool fits = params->width == inputSize_.width && params->height == inputSize_.height &&
                    params->pictureStructure == kFramePicture;
  const auto view = fits ? DescribeSurface(*params) : std::nullopt;
  const SurfaceView* picture = view.has_value() ? &*view : nullptr;
  const bool last = params->lastFrame != 0;
  if (last) finished_ = true;
  const bool ok = prepareThread_.Running() ? RunOnThreads(picture, number, last)
                                           : RunHere(picture, number, last);
  // What failed on the threads since the previous call is reported here, and once more by
  // the last picture, so that the end of the stream tells whether all of it came.
  const bool threadFailed = TakeThreadFailure();
  threadFailed_ = threadFailed_ || threadFailed;
  if (last && threadFailed_) return kFailure;
  return ok && !threadFailed ? 0 : kFailure;
}

}  // namespace nvcuvenc
