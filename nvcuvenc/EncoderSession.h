// What one encoder handle of the library is: the collected parameters, the registered
// callbacks and, after NVCreateHWEncoder, the open encoder with its picture path.
// One handle is used by one thread at a time. When the encoder works on threads of its own,
// NVEncodeFrame copies each picture and hands it to the session's prepare thread
// (deinterlacing, scaling), which hands it on to the encode thread (encoding, delivery), and
// returns; the callbacks then run on the encode thread. Otherwise pictures are prepared,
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
#include "SurfaceCopier.h"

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
  // The prepare thread's work: one copied picture through the pipeline; null ends the
  // stream (the pipeline is drained, then the encoder).
  bool Prepare(AVFrame* copy);
  // The picture path on the caller's thread; `last` drains it.
  bool RunHere(const SurfaceView* view, uint32_t number, bool last);
  // The picture path on the session's threads; `last` drains it and waits for the end.
  bool RunOnThreads(const SurfaceView* view, uint32_t number, bool last);
  bool TakeThreadFailure();

  bool codecSelected_ = false;
  CEncoderSettings settings_;
  CFrameDelivery delivery_;
  CH264Encoder encoder_;
  CPicturePipeline pipeline_;
  std::vector<uint8_t> parameterSets_;  // SPS and PPS in Annex B, put before key pictures
  NVSize inputSize_{0, 0};
  uint32_t nextFrameNumber_ = 0;
  bool finished_ = false;         // the last picture came; the stream is complete
  bool threadFailed_ = false;     // some picture of this stream failed on a thread
  PacketPtr packet_;
  CSurfaceCopier copier_;
  // Declared last: stopped first (the prepare thread, which feeds the encode thread, before
  // it), while everything their work touches is still there.
  CEncodeThread encodeThread_;
  CEncodeThread prepareThread_;
};

}  // namespace nvcuvenc
