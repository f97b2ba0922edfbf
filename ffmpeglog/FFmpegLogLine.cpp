/*
 * Filters and trims the text of a log call, names its source, and marks codec contexts through
 * their own field, so no state is kept here.
 */
#include "ffmpeglog/FFmpegLogLine.h"

#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace ffmpeglog {

bool FormatLine(int level, const char* format, va_list args, char (&text)[kLineSize]) {
  if (level > AV_LOG_INFO) return false;
  const int length = std::vsnprintf(text, kLineSize, format, args);
  if (length <= 0) return false;
  // vsnprintf returns the length the uncut text would have: 3000 becomes 1023, the index of the
  // terminator, so the trimming below stays inside the buffer.
  size_t end = std::min<size_t>(static_cast<size_t>(length), kLineSize - 1);
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) text[--end] = '\0';
  return end > 0;
}

const char* SourceOf(void* object) {
  const AVClass* type = object ? *static_cast<const AVClass* const*>(object) : nullptr;
  return type && type->item_name ? type->item_name(object) : "FFmpeg";
}

void MarkEncoderContext(AVCodecContext* context, const AVClass* codecClass) {
  context->opaque = const_cast<AVClass*>(codecClass);
}

bool IsEncoderContext(void* object, const AVClass* codecClass) {
  // Every object FFmpeg logs for starts with its class; only a codec context has `opaque`.
  if (object == nullptr || codecClass == nullptr) return false;
  const AVClass* type = *static_cast<const AVClass* const*>(object);
  // The class is compared first because the cast to AVCodecContext is valid only for an object of
  // that class.
  return type == codecClass && static_cast<const AVCodecContext*>(object)->opaque == codecClass;
}

}  // namespace ffmpeglog
