#include "PicturePipeline.h"

#include <utility>

#include "BufferHandOver.h"

namespace nvcuvenc {
namespace {

// Pictures that may wait in front of each stage. One is enough to keep a stage busy (the
// stage before it works on the next while one waits and one is in hand); each more costs
// a whole picture of memory (3 MB at 1080p) and measured no faster.
constexpr size_t kQueuedPictures = 1;

}  // namespace

CPicturePipeline::CPicturePipeline(std::unique_ptr<IPictureStage> prepare,
                                   std::unique_ptr<IPacketStage> encode, PacketSink deliver)
    : prepare_(std::move(prepare)),
      encode_(std::move(encode)),
      deliver_(std::move(deliver)),
      copies_(kQueuedPictures),
      prepared_(kQueuedPictures) {
  try {
    prepareThread_ = std::thread([this] { RunPrepare(); });
    encodeThread_ = std::thread([this] { RunEncode(); });
  } catch (...) {
    Stop();
    throw;
  }
}

CPicturePipeline::~CPicturePipeline() { Stop(); }

void CPicturePipeline::Stop() {
  // The one stop order: both queues are closed first, so that neither thread waits for a
  // picture or for room and each ends after the work in hand; then both are joined. The
  // queue in front of the encode stage goes first: the prepare stage, once stopped, ends
  // that queue's stream, and the encode stage must see the stop, not an end of the stream
  // to flush the encoder for.
  prepared_.FinishReceiving();
  copies_.FinishReceiving();
  Join();
}

void CPicturePipeline::Join() {
  if (prepareThread_.joinable()) prepareThread_.join();
  if (encodeThread_.joinable()) encodeThread_.join();
}

void CPicturePipeline::Report(StageResult result) {
  const std::lock_guard lock(mutex_);
  if (result == StageResult::kRefused) {
    refused_ = anyRefused_ = true;
  } else if (IsFatal(result) && failure_ == StageResult::kOk) {
    failure_ = result;
  }
}

StageResult CPicturePipeline::Send(const SurfaceView& view, int64_t frameNumber,
                                   CPictureLoan loan) {
  if (finished_) return StageResult::kMisuse;
  {
    const std::lock_guard lock(mutex_);
    if (IsFatal(failure_)) return failure_;
  }
  FramePtr copy = loan.Held() ? loan.Frame(view, frameNumber) : copier_.Copy(view, frameNumber);
  if (!copy) {
    // The caller's side ends like a stage: the stages finish what they were given.
    Report(StageResult::kNoMemory);
    copies_.FinishSending();
    return StageResult::kNoMemory;
  }
  switch (copies_.Send(std::move(copy))) {
    case QueueResult::kOk:
      return StageResult::kOk;
    case QueueResult::kMisuse:
      return StageResult::kMisuse;
    default: {
      // The prepare stage has ended, after a failure (reported before it closed its queue).
      const std::lock_guard lock(mutex_);
      return IsFatal(failure_) ? failure_ : StageResult::kEnd;
    }
  }
}

StageResult CPicturePipeline::Poll() {
  const std::lock_guard lock(mutex_);
  if (IsFatal(failure_)) return failure_;
  return std::exchange(refused_, false) ? StageResult::kRefused : StageResult::kOk;
}

StageResult CPicturePipeline::Finish() {
  if (finished_) return StageResult::kMisuse;
  finished_ = true;
  copies_.FinishSending();
  Join();
  // Nothing runs on the stages any more: what they hold back (the comb detector's previous
  // picture, the deinterlacer's) goes now, not with the session.
  prepare_.reset();
  encode_.reset();
  const std::lock_guard lock(mutex_);
  if (IsFatal(failure_)) return failure_;
  return anyRefused_ ? StageResult::kRefused : StageResult::kOk;
}

StageResult CPicturePipeline::ToEncodeStage(const AVFrame& picture) {
  // A reference keeps the picture's bytes while it waits (the copy, or a converted, scaled
  // or deinterlaced picture from a pool).
  FramePtr reference(av_frame_clone(&picture));
  if (!reference) return StageResult::kNoMemory;
  return prepared_.Send(std::move(reference)) == QueueResult::kOk ? StageResult::kOk
                                                                  : StageResult::kEnd;
}

void CPicturePipeline::RunPrepare() {
  const PictureSink toEncodeStage = [this](const AVFrame& p) { return ToEncodeStage(p); };
  StageResult result = StageResult::kOk;
  QueueResult received = QueueResult::kOk;
  FramePtr copy;
  while (result == StageResult::kOk && (received = copies_.Receive(copy)) == QueueResult::kOk) {
    result = prepare_->Push(*copy, toEncodeStage);
    BufferReleased(copy->data[0]);  // this thread's reads of it are over
    copy.reset();  // back to its pool or its lender, unless a stage keeps a reference
  }
  // The end of the stream (not a stop, nor a failure): the pictures held back go on.
  if (result == StageResult::kOk && received == QueueResult::kEnd)
    result = prepare_->Finish(toEncodeStage);
  Report(result);
  copies_.FinishReceiving();
  prepared_.FinishSending();
}

void CPicturePipeline::RunEncode() {
  // A refused packet is reported as soon as the delivery returns, so that the caller's
  // next call sees it even while the encoder goes on with the same picture.
  const PacketSink deliver = [this](const AVPacket& packet) {
    const StageResult taken = deliver_(packet);
    Report(taken);
    return taken;
  };
  StageResult result = StageResult::kOk;
  QueueResult received = QueueResult::kOk;
  FramePtr picture;
  while (!IsFatal(result) && (received = prepared_.Receive(picture)) == QueueResult::kOk) {
    result = encode_->Push(*picture, deliver);
    BufferReleased(picture->data[0]);
    picture.reset();
  }
  if (!IsFatal(result) && received == QueueResult::kEnd) result = encode_->Finish(deliver);
  if (IsFatal(result)) Report(result);
  prepared_.FinishReceiving();
}

}  // namespace nvcuvenc
