/*
 * Copies av_strerror's message through a zero-filled stack buffer into an owned string.
 */
#include "support/FFmpegError.h"

#include <string>

extern "C" {
#include <libavutil/error.h>
}

std::string FFmpegErrorText(const AVUtilApi& avutil, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE * 2] = {};
  avutil.av_strerror(code, text, sizeof text);
  return text;
}
