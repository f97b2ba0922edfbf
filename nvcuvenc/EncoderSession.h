// What one encoder handle of the library is: the collected parameters, the registered
// callbacks and, after NVCreateHWEncoder, the open encoder with its picture path.
// One handle is used by one thread at a time. When the encoder works on threads of its own,
// NVEncodeFrame hands each picture (copied where it is still the caller's) to the session's
// encode thread and returns; the callbacks then run on that thread. Otherwise pictures are
// encoded and delivered on the calling thread, inside NVEncodeFrame. Either way the last
// picture returns only after every frame is delivered, and no callback runs after it or
// after the session is gone.
#pragma once

#include <cstdint>
#include <vector>

#include "EncodeThread.h"
#include "EncoderSettings.h"
#include "FFmpegPtr.h"
#include "FrameDelivery.h"
#include "H264Encoder.h"
#include "PicturePipeline.h"

namespace nvcuvenc {

class CEncoderSession {
 public:
  CEncoderSession();
  ~CEncoderSession();
  CEncoderSession(const CEncoderSession&) = delete;
  CEncoderSession& operator=(const CEncoderSession&) = delete;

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
  // Encoding proper: on the encode thread when there is one, else on the caller's.
  // Null drains the encoder.
  bool Submit(AVFrame* picture);
  bool Drain();
  bool Deliver(const AVPacket& packet);
  // Where the pipeline's pictures go: Submit, or a reference to the encode thread.
  bool Hand(AVFrame* picture);
  bool EndStream();

  bool codecSelected_ = false;
  CEncoderSettings settings_;
  CFrameDelivery delivery_;
  CH264Encoder encoder_;
  CPicturePipeline pipeline_;
  std::vector<uint8_t> parameterSets_;  // SPS and PPS in Annex B, put before key pictures
  NVSize inputSize_{0, 0};
  uint32_t nextFrameNumber_ = 0;
  bool finished_ = false;         // the last picture came; the stream is complete
  bool threadFailed_ = false;     // some picture of this stream failed on the encode thread
  PacketPtr packet_;
  // Declared last: stopped first, while everything its work touches is still there.
  CEncodeThread encodeThread_;
};

}  // namespace nvcuvenc
