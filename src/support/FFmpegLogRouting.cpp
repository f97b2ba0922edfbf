#include "support/FFmpegLogRouting.h"

#include <ffmpeglog/FFmpegLogLine.h>

#include <cstdarg>

#include "support/FFmpegApi.h"
#include "support/Log.h"

namespace {

// The tag of the scope that routes this thread's messages; null when none does.
thread_local const char* routedTag = nullptr;

// One call of FFmpeg's may carry part of a line; each becomes one record. The encoder
// library's routed codec contexts are logged as it logs them, whichever thread speaks.
void RouteMessage(void* object, int level, const char* format, va_list args) {
  const bool encoder = ffmpeglog::IsEncoderContext(object, GetAVCodecApi().avcodec_get_class());
  const char* tag = encoder ? ffmpeglog::kEncoderTag : routedTag;
  if (!tag) {
    GetAVUtilApi().av_log_default_callback(object, level, format, args);
    return;
  }
  char text[ffmpeglog::kLineSize];
  if (!ffmpeglog::FormatLine(level, format, args, text)) return;
  LogStatement statement(ffmpeglog::kTraceLevel, tag, ffmpeglog::SourceOf(object), 0);
  if (statement.Enabled()) statement.Stream() << text;
}

}  // namespace

CFFmpegLogRouting::CFFmpegLogRouting(const char* tag) : outer_(routedTag) {
  // Installed with every scope, not once: the encoder library installs a callback of its
  // own when it first opens a traced encoder, which would leave this thread's messages to
  // FFmpeg's default callback. This one logs that library's messages as well.
  GetAVUtilApi().av_log_set_callback(RouteMessage);
  routedTag = tag;
}

CFFmpegLogRouting::~CFFmpegLogRouting() { routedTag = outer_; }
