// What libvandrel and libnvcuvenc both do with FFmpeg's messages: each call of FFmpeg's log
// callback becomes one record of the logging library, at level 7, with the speaking
// component (such as "matroska,webm" or "libx264") as its source.
//
// A process has one FFmpeg log callback, and both libraries install one of their own. So
// that neither loses the other's messages, the encoder library's routed codec contexts carry
// a mark that the main library's callback recognises too (it logs them under kEncoderTag,
// as the encoder library would), and the main library puts its callback back whenever it
// routes a thread of its own.
#pragma once

#include <cstdarg>
#include <cstddef>

struct AVClass;
struct AVCodecContext;

namespace ffmpeglog {

inline constexpr int kTraceLevel = 7;
inline constexpr char kEncoderTag[] = "NVENC";
inline constexpr size_t kLineSize = 1024;

// The text of one call of FFmpeg's (part of a line, perhaps) in `text`, without the line
// breaks at its end; false when there is nothing to log: FFmpeg's verbose and debug levels,
// or an empty text. Longer texts are cut at kLineSize - 1 bytes.
bool FormatLine(int level, const char* format, va_list args, char (&text)[kLineSize]);

// The component that speaks: the item name of `object`'s class, "FFmpeg" when it has none.
const char* SourceOf(void* object);

// The mark of a codec context whose messages go to the log under kEncoderTag: `opaque` (the
// user's field, which FFmpeg never reads) holds the class of every codec context, a value
// both libraries know without sharing memory of their own. `codecClass` is
// avcodec_get_class().
void MarkEncoderContext(AVCodecContext* context, const AVClass* codecClass);
bool IsEncoderContext(void* object, const AVClass* codecClass);

}  // namespace ffmpeglog
