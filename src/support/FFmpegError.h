// The text FFmpeg gives for one of its error codes ("No such file or directory"), for the
// log line that follows a failure's own message and names its cause.
#pragma once

#include <string>

#include "support/FFmpegApi.h"

// av_strerror's text for `code` (a negative AVERROR value); FFmpeg's generic
// "Error number N occurred" for a code it does not know.
std::string FFmpegErrorText(const AVUtilApi& avutil, int code);
