// A stage of the picture path that makes encoded packets from pictures.
#pragma once

#include <functional>

#include "FFmpegPtr.h"
#include "StageResult.h"

namespace nvcuvenc {

// Receives the stage's packets in output order (pts = the picture's frame number); the
// packet is lent for the call only. kRefused: this packet was not taken, the next ones
// still go.
using PacketSink = std::function<StageResult(const AVPacket& packet)>;

class IPacketStage {
 public:
  virtual ~IPacketStage() = default;

  // One picture (reference counted, pts = its frame number); the packets that are ready
  // go to `sink`. After a fatal result the stage does nothing more and returns it again.
  virtual StageResult Push(const AVFrame& picture, const PacketSink& sink) = 0;

  // The end of the stream: every packet still held back goes to `sink`.
  virtual StageResult Finish(const PacketSink& sink) = 0;
};

}  // namespace nvcuvenc
