/*
 * Drives an encoder through its send and receive calls. Push and Finish share Feed, which sends a
 * picture, or null to end the stream, and then lets Drain pass on the packets.
 */
#include "EncodeStage.h"

#include <utility>

namespace nvcuvenc {

CEncodeStage::CEncodeStage(std::unique_ptr<IPictureEncoder> encoder)
    : encoder_(std::move(encoder)), packet_(av_packet_alloc()) {}

StageResult CEncodeStage::Push(const AVFrame& picture, const PacketSink& sink) {
  return Feed(&picture, sink);
}

StageResult CEncodeStage::Finish(const PacketSink& sink) { return Feed(nullptr, sink); }

StageResult CEncodeStage::Feed(const AVFrame* picture, const PacketSink& sink) {
  if (IsFatal(failure_)) return failure_;
  if (!encoder_ || !packet_) return failure_ = StageResult::kNoMemory;
  if (const int sent = encoder_->Send(picture); sent < 0) return failure_ = FromAvError(sent);
  return Drain(sink);
}

StageResult CEncodeStage::Drain(const PacketSink& sink) {
  StageResult result = StageResult::kOk;
  // Goes on after a refusal until the encoder is empty, so that the next Send finds room. The
  // refusal stays out of failure_, and later calls still encode.
  for (;;) {
    const int received = encoder_->Receive(packet_.get());
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return result;
    if (received < 0) return failure_ = FromAvError(received);
    const StageResult taken = sink(*packet_);
    av_packet_unref(packet_.get());
    if (taken != StageResult::kOk) result = taken;
  }
}

}  // namespace nvcuvenc
