// What one encoder handle of the library is: the collected parameters, the registered
// callbacks and, after NVCreateHWEncoder, the stream's picture pipeline with the open
// encoder in it. One handle is used by one thread at a time. NVEncodeFrame copies each
// picture into the pipeline (or takes it on loan) and returns; the pictures are prepared
// and encoded, and the callbacks run, on the pipeline's threads. The last picture returns
// only after every frame is delivered, and no callback runs after it or after the session
// is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <memory>
#include <vector>

#include "EncoderSettings.h"
#include "FFmpegPtr.h"
#include "FrameDelivery.h"
#include "PictureLoan.h"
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
  // Queues one picture: a copy of it, or the caller's bytes themselves when `loan` holds
  // them (given back once the stream is done with them, at once when refused).
  int32_t EncodeFrame(const EncodeFrameParams* params, CPictureLoan loan = {});

  // True on the thread that runs one of this session's callbacks, while it runs.
  bool DeliveringOnThisThread() const;

  // True when an H.264 encoder can be opened on this machine (answered once per process).
  static bool EncoderAvailable();

 private:
  // The pipeline's last step, on its encode thread: one packet to the callbacks.
  StageResult Deliver(const AVPacket& packet);

  bool codecSelected_ = false;
  CEncoderSettings settings_;
  CFrameDelivery delivery_;
  std::vector<uint8_t> headers_;        // the open encoder's parameter sets (Annex B)
  std::vector<uint8_t> parameterSets_;  // SPS and PPS in Annex B, put before key pictures
  NVSize inputSize_{0, 0};
  uint32_t nextFrameNumber_ = 0;
  int32_t leadInLeft_ = 0;  // pictures still to lead the stream in (id 1008)
  bool finished_ = false;  // the last picture came; the stream is complete
  // The thread that runs the callbacks now; none between frames. Read by any thread.
  std::atomic<std::thread::id> deliveringThread_{};
  // The open stream; its threads use delivery_ and parameterSets_, so it is stopped (by
  // the destructor, or by a reopen) before those change or go.
  std::unique_ptr<CPicturePipeline> pipeline_;
};

}  // namespace nvcuvenc
