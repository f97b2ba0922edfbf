// What FFmpeg says about the library's own codec contexts (libx264's banner and statistics,
// libavcodec's warnings) goes to the logging library, at level 7 with tag NVENC, instead of
// FFmpeg's standard error output: a host that embeds the encoder gets nothing on its own
// streams from it.
//
// The level follows the logging library's when a context is opened. With level 7 traces
// logged, libx264 reports at its info level and the messages of the context up to FFmpeg's
// info level reach the log; FFmpeg's log callback is then replaced, once per process, by one
// that hands every other object's messages on to FFmpeg's default callback unchanged. The
// context carries the mark of ffmpeglog/FFmpegLogLine.h, so that libvandrel's callback,
// when it is installed later, logs the context's messages in the same way. Otherwise
// libx264 stays silent and FFmpeg drops the context's messages, and the callback is not
// touched.
#pragma once

#include "FFmpegPtr.h"

namespace nvcuvenc {

// True when the logging library writes level 7 traces now.
bool TracesLogged();

// A codec context for `codec` whose messages follow the logging library's level (above)
// until it is freed (libx264's statistics while it is freed included); `traced` is the
// level's verdict at this moment. Null when FFmpeg has no memory.
CodecContextPtr NewLoggedCodecContext(const AVCodec* codec, bool traced);

}  // namespace nvcuvenc
