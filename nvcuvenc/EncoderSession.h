// What one encoder handle of the library is: the collected parameters, the registered
// callbacks and, after NVCreateHWEncoder, the open encoder with its picture path.
// One handle is used by one thread at a time; callbacks run on that thread, inside
// NVEncodeFrame.
#pragma once

#include <cstdint>
#include <vector>

#include "EncoderSettings.h"
#include "FFmpegPtr.h"
#include "FrameDelivery.h"
#include "H264Encoder.h"
#include "PicturePipeline.h"

namespace nvcuvenc {

class CEncoderSession {
 public:
  CEncoderSession();

  int32_t SetCodec(int32_t codec);
  int32_t SetDefaultParam();
  int32_t SetParam(int32_t id, const void* value);
  int32_t GetParam(int32_t id, void* value) const;
  void RegisterCallbacks(const EncoderCallbacks& callbacks, void* user);
  // Opens (or reopens) the encoder with the parameters collected so far; frame numbers
  // start again at 0.
  int32_t CreateHWEncoder();
  int32_t GetSPSPPS(unsigned char* buffer, int32_t size, int32_t* used) const;
  int32_t EncodeFrame(const EncodeFrameParams* params);

  // True when an H.264 encoder can be opened on this machine (answered once per process).
  static bool EncoderAvailable();

 private:
  bool Submit(AVFrame* picture);
  bool Drain();
  void Deliver(const AVPacket& packet);

  bool codecSelected_ = false;
  CEncoderSettings settings_;
  CFrameDelivery delivery_;
  CH264Encoder encoder_;
  CPicturePipeline pipeline_;
  std::vector<uint8_t> parameterSets_;  // SPS and PPS in Annex B, put before key pictures
  NVSize inputSize_{0, 0};
  uint32_t nextFrameNumber_ = 0;
  bool finished_ = false;         // the last picture came; the stream is complete
  bool deliveryFailed_ = false;   // within the current NVEncodeFrame
  PacketPtr packet_;
};

}  // namespace nvcuvenc
