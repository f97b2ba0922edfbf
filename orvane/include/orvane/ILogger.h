// The logging library's interface. A logger is reference counted: createLogger hands out
// one reference that the caller gives back with Release. Every operation may be called
// from several threads at once.
#pragma once

#include <cstdint>

#if defined(ORVANE_BUILDING)
#define ORVANE_EXPORT __attribute__((visibility("default")))
#else
#define ORVANE_EXPORT
#endif

// Receives every message a logger writes, after the level test, in addition to the file.
// Meant for tests that check what a component logged.
using OrvaneSink = void (*)(void* context, int32_t level, const char* tag, const char* text,
                            const char* file, int32_t line);

class ILogger {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetLevel(int32_t level) = 0;
  virtual int32_t Write(int32_t level, const char* tag, const char* text, const char* file,
                        int32_t line) = 0;
  virtual int32_t Flush() = 0;
  virtual int32_t SetSink(OrvaneSink sink, void* context) = 0;
  virtual int32_t GetWrittenCount() = 0;
  virtual int32_t IsEnabled(int32_t level) = 0;
  virtual int32_t GetLevel() = 0;

 protected:
  ~ILogger() = default;
};

extern "C" {
// 0 on success: *logger holds one reference for the caller. Any other value: no logger.
ORVANE_EXPORT int32_t createLogger(ILogger** logger);
}
