// The encode stage: pictures in, the encoder's packets out, in its output order.
#pragma once

#include <memory>

#include "PacketStage.h"
#include "PictureEncoder.h"

namespace nvcuvenc {

class CEncodeStage final : public IPacketStage {
 public:
  explicit CEncodeStage(std::unique_ptr<IPictureEncoder> encoder);

  // Feeds the picture to the encoder and hands every packet that is ready to `sink`. A
  // packet the sink refuses does not hold back the ones after it (the result is then
  // kRefused). Once the encoder has failed it is never called again: every later call
  // returns that failure at once, so that a context in an unknown state (out of memory,
  // say) is left alone until it is closed.
  StageResult Push(const AVFrame& picture, const PacketSink& sink) override;

  // Drains the encoder, on the same terms.
  StageResult Finish(const PacketSink& sink) override;

 private:
  StageResult Feed(const AVFrame* picture, const PacketSink& sink);
  StageResult Drain(const PacketSink& sink);

  std::unique_ptr<IPictureEncoder> encoder_;
  PacketPtr packet_;
  StageResult failure_ = StageResult::kOk;  // the encoder's failure, kept
};

}  // namespace nvcuvenc
