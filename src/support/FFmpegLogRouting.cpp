#include "support/FFmpegLogRouting.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "support/FFmpegApi.h"
#include "support/Log.h"

namespace {

constexpr int32_t kTraceLevel = 7;

// The tag of the scope that routes this thread's messages; null when none does.
thread_local const char* routedTag = nullptr;

// One call of FFmpeg's may carry part of a line; each becomes one record.
void RouteMessage(void* object, int level, const char* format, va_list args) {
  if (!routedTag) {
    GetAVUtilApi().av_log_default_callback(object, level, format, args);
    return;
  }
  if (level > AV_LOG_INFO) return;
  char text[1024];
  const int length = std::vsnprintf(text, sizeof text, format, args);
  if (length <= 0) return;
  size_t end = std::min<size_t>(static_cast<size_t>(length), sizeof text - 1);
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) text[--end] = '\0';
  if (end == 0) return;
  const AVClass* type = object ? *static_cast<const AVClass* const*>(object) : nullptr;
  const char* source = type && type->item_name ? type->item_name(object) : "FFmpeg";
  LogStatement statement(kTraceLevel, routedTag, source, 0);
  if (statement.Enabled()) statement.Stream() << text;
}

}  // namespace

CFFmpegLogRouting::CFFmpegLogRouting(const char* tag) : outer_(routedTag) {
  static std::once_flag installed;
  std::call_once(installed, [] { GetAVUtilApi().av_log_set_callback(RouteMessage); });
  routedTag = tag;
}

CFFmpegLogRouting::~CFFmpegLogRouting() { routedTag = outer_; }
