#include "FFmpegLog.h"

#include <ffmpeglog/FFmpegLogLine.h>
#include <orvane/ILogger.h>

#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace nvcuvenc {
namespace {

using ffmpeglog::kTraceLevel;
// Moves every message of a context past FFmpeg's most verbose level, so that FFmpeg's
// default callback drops it whatever level the host has set.
constexpr int kSilencingOffset = AV_LOG_TRACE + AV_LOG_FATAL;

void WriteTrace(const char* source, const char* text) {
  ILogger* logger = nullptr;
  if (createLogger(&logger) != 0 || logger == nullptr) return;
  logger->Write(kTraceLevel, ffmpeglog::kEncoderTag, text, source, 0);
  logger->Release();
}

// FFmpeg's log callback while traces are routed. One message may come in several calls
// without a line break; each call becomes one record.
void RouteMessage(void* object, int level, const char* format, va_list args) {
  if (!ffmpeglog::IsEncoderContext(object, avcodec_get_class())) {
    av_log_default_callback(object, level, format, args);
    return;
  }
  char text[ffmpeglog::kLineSize];
  if (ffmpeglog::FormatLine(level, format, args, text)) {
    WriteTrace(ffmpeglog::SourceOf(object), text);
  }
}

}  // namespace

bool TracesLogged() {
  ILogger* logger = nullptr;
  if (createLogger(&logger) != 0 || logger == nullptr) return false;
  const bool traced = logger->GetLevel() >= kTraceLevel;
  logger->Release();
  return traced;
}

CodecContextPtr NewLoggedCodecContext(const AVCodec* codec, bool traced) {
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return context;
  if (traced) {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(RouteMessage); });
    ffmpeglog::MarkEncoderContext(context.get(), avcodec_get_class());
  } else {
    context->log_level_offset = kSilencingOffset;
  }
  return context;
}

}  // namespace nvcuvenc
