#include "FFmpegLog.h"

#include <orvane/ILogger.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace nvcuvenc {
namespace {

constexpr int32_t kTraceLevel = 7;
constexpr char kLogTag[] = "NVENC";
// Moves every message of a context past FFmpeg's most verbose level, so that FFmpeg's
// default callback drops it whatever level the host has set.
constexpr int kSilencingOffset = AV_LOG_TRACE + AV_LOG_FATAL;

// Marks a codec context whose messages go to the log: its `opaque` (the user's field of
// the context, which the library does not otherwise use) points here. The mark lives in
// the context itself, so it goes with it and no registry has to follow contexts.
constexpr char kRoutedMark = 0;

bool IsRouted(void* object) {
  if (object == nullptr) return false;
  const AVClass* type = *static_cast<const AVClass* const*>(object);
  return type == avcodec_get_class() &&
         static_cast<const AVCodecContext*>(object)->opaque == &kRoutedMark;
}

void WriteTrace(const char* source, const char* text) {
  ILogger* logger = nullptr;
  if (createLogger(&logger) != 0 || logger == nullptr) return;
  logger->Write(kTraceLevel, kLogTag, text, source, 0);
  logger->Release();
}

// FFmpeg's log callback while traces are routed. One message may come in several calls
// without a line break; each call becomes one record.
void RouteMessage(void* object, int level, const char* format, va_list args) {
  if (!IsRouted(object)) {
    av_log_default_callback(object, level, format, args);
    return;
  }
  if (level > AV_LOG_INFO) return;  // libavcodec's verbose and debug chatter
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length <= 0) return;
  size_t end = std::min<size_t>(static_cast<size_t>(length), sizeof text - 1);
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) text[--end] = '\0';
  if (end == 0) return;
  const AVClass* type = *static_cast<const AVClass* const*>(object);
  WriteTrace(type && type->item_name ? type->item_name(object) : "FFmpeg", text);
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
    context->opaque = const_cast<char*>(&kRoutedMark);
  } else {
    context->log_level_offset = kSilencingOffset;
  }
  return context;
}

}  // namespace nvcuvenc
