#include "FFmpegLog.h"

#include <orvane/ILogger.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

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

// The contexts whose messages go to the log. Never destroyed: FFmpeg's threads may log
// while the process exits.
class RoutedContexts {
 public:
  void Add(const void* context) {
    std::lock_guard lock(mutex_);
    contexts_.insert(context);
  }
  void Remove(const void* context) {
    std::lock_guard lock(mutex_);
    contexts_.erase(context);
  }
  bool Contains(const void* context) {
    std::lock_guard lock(mutex_);
    return contexts_.count(context) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<const void*> contexts_;
};

RoutedContexts& Routed() {
  static RoutedContexts* const routed = new RoutedContexts;
  return *routed;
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
  if (object == nullptr || !Routed().Contains(object)) {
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

void LoggedCodecContextDeleter::operator()(AVCodecContext* context) const {
  const void* freed = context;
  avcodec_free_context(&context);
  Routed().Remove(freed);
}

LoggedCodecContextPtr NewLoggedCodecContext(const AVCodec* codec, bool traced) {
  LoggedCodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return context;
  if (traced) {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(RouteMessage); });
    Routed().Add(context.get());
  } else {
    context->log_level_offset = kSilencingOffset;
  }
  return context;
}

}  // namespace nvcuvenc
