// The picture path of one encoder stream: the copy (or the loan) of each caller's picture,
// the prepare stage and the encode stage, each stage on a thread of its own, and the queues
// between them. So the caller (decoding and converting the next picture), preparing and
// encoding overlap. A copied picture's memory is the caller's again as soon as Send
// returns; a lent one's when its last reference is gone.
//
//   Send --copy or loan--> [copies] --> prepare thread --> [prepared] --> encode thread
//
// The stages never refer to each other: each thread takes a picture from the queue in
// front of it, runs its stage and sends what comes out to the next queue. A stage that
// ends, whatever the reason, finishes both its sides: the queue in front is closed (the
// sends into it end at once) and the queue behind it ends (the next stage finishes what it
// was given). A fatal failure on a stage is kept (the first one only) and reported by every
// later call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "PacketStage.h"
#include "PictureLoan.h"
#include "PictureStage.h"
#include "SurfaceCopier.h"
#include "ThreadQueue.h"

namespace nvcuvenc {

class CPicturePipeline {
 public:
  // Starts both stage threads. `deliver` takes every packet, on the encode thread; it and
  // everything it touches must outlive the pipeline. Throws std::system_error when a
  // thread cannot be started.
  CPicturePipeline(std::unique_ptr<IPictureStage> prepare, std::unique_ptr<IPacketStage> encode,
                   PacketSink deliver);
  // Stops: drops the pictures still waiting, lets the picture and packet in hand finish
  // (the delivery included) and joins both threads. Neither stage is flushed as at the end
  // of the stream, and no packet is delivered afterwards.
  ~CPicturePipeline();
  CPicturePipeline(const CPicturePipeline&) = delete;
  CPicturePipeline& operator=(const CPicturePipeline&) = delete;

  // Queues the caller's picture (pts = `frameNumber`; negative for a picture that only
  // leads the stream in, see CPrepareStage::Push), waiting while the queue in front of the
  // prepare stage is full: a copy of it, or, when `loan` holds it, the caller's bytes
  // themselves, given back once the stages and the encoder are done with them. kOk, or the
  // failure the pipeline has met (then at once, without a copy, the loan given back):
  // kNoMemory when the copy cannot be made, a stage's fatal failure once it has happened;
  // kMisuse after Finish.
  StageResult Send(const SurfaceView& view, int64_t frameNumber, CPictureLoan loan = {});

  // What has failed on the stages: the fatal failure if any, else kRefused (once) when a
  // packet was refused since the previous call, else kOk.
  StageResult Poll();

  // The end of the stream: every picture sent is prepared and encoded, the stages are
  // drained and every packet delivered before this returns; nothing runs afterwards, and
  // the stages are gone with every picture they held (each loan given back). The
  // fatal failure if any, else kRefused when any packet of the stream was refused.
  StageResult Finish();

 private:
  void RunPrepare();
  void RunEncode();
  StageResult ToEncodeStage(const AVFrame& picture);
  void Report(StageResult result);
  void Stop();
  void Join();

  // Used on their threads only, and freed by Finish once both have ended.
  std::unique_ptr<IPictureStage> prepare_;
  std::unique_ptr<IPacketStage> encode_;
  const PacketSink deliver_;
  CSurfaceCopier copier_;  // used on the caller's thread only
  bool finished_ = false;  // Finish was called; the caller's thread only
  CThreadQueue<FramePtr> copies_;    // the caller to the prepare stage
  CThreadQueue<FramePtr> prepared_;  // the prepare stage to the encode stage
  std::mutex mutex_;
  StageResult failure_ = StageResult::kOk;  // the first fatal one; guarded by mutex_
  bool refused_ = false;                    // since the last Poll; guarded by mutex_
  bool anyRefused_ = false;                 // in the whole stream; guarded by mutex_
  std::thread prepareThread_;
  std::thread encodeThread_;
};

}  // namespace nvcuvenc
