// What FFmpeg says on a thread while a CFFmpegLogRouting lives there goes to the logging
// library instead of FFmpeg's standard error output: at level 7, with the scope's tag and
// the FFmpeg component (such as "matroska,webm") as the source; FFmpeg's verbose and debug
// levels are dropped. The library installs its FFmpeg log callback for this with every
// scope (the encoder library may have put its own in place meanwhile); the messages of
// every other thread go on to FFmpeg's default callback as before, but for the encoder
// library's routed codec contexts, which are logged as that library logs them (see
// ffmpeglog/FFmpegLogLine.h).
#pragma once

class CFFmpegLogRouting {
 public:
  // `tag` must outlive the scope (a string literal).
  explicit CFFmpegLogRouting(const char* tag);
  ~CFFmpegLogRouting();
  CFFmpegLogRouting(const CFFmpegLogRouting&) = delete;
  CFFmpegLogRouting& operator=(const CFFmpegLogRouting&) = delete;

 private:
  const char* outer_;  // the tag of an enclosing scope on this thread, or null
};
