// What a step of the picture path reports: a stage working on a picture, a sink taking
// one, or the pipeline taking the caller's picture.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

namespace nvcuvenc {

enum class StageResult {
  kOk,
  // The stage after this one has finished (it failed, or the pipeline is stopping) and
  // takes nothing more; the reason, if any, is reported by that stage.
  kEnd,
  // One frame was not delivered (larger than the buffer the caller offered); the stream
  // goes on.
  kRefused,
  // An allocation failed. The stream cannot go on.
  kNoMemory,
  // The encoder, the filter chain or the scaler reported an error. The stream cannot go on.
  kFailed,
  // A call out of order: a picture after the end of the stream.
  kMisuse,
};

// True for a result after which the stage that met it does no more work on the stream.
constexpr bool IsFatal(StageResult result) {
  return result == StageResult::kNoMemory || result == StageResult::kFailed;
}

// The result for a negative FFmpeg error code.
constexpr StageResult FromAvError(int error) {
  return error == AVERROR(ENOMEM) ? StageResult::kNoMemory : StageResult::kFailed;
}

}  // namespace nvcuvenc
