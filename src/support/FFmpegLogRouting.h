// What FFmpeg says on a thread while a CFFmpegLogRouting lives there goes to the logging
// library instead of FFmpeg's standard error output: at level 7, with the scope's tag and
// the FFmpeg component (such as "matroska,webm") as the source; FFmpeg's verbose and debug
// levels are dropped. The library installs its FFmpeg log callback for this once per
// process, with the first scope; the messages of every other thread go on to FFmpeg's
// default callback as before.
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
