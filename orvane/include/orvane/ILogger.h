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

// The order of the virtual operations is part of the interface: callers compiled against
// it call them by position.
class ILogger {
 public:
  virtual int32_t AddRef() = 0;   // adds one reference; returns the references now held
  virtual int32_t Release() = 0;  // drops one reference; returns the references now held
  // Sets the level (messages of this level or lower are written); returns the previous one.
  virtual int32_t SetLevel(int32_t level) = 0;
  // Takes one finished message if the level admits it (0), otherwise drops it (1). The
  // strings need only live during the call; tag may be null, text and file are read as
  // empty when null.
  virtual int32_t Write(int32_t level, const char* tag, const char* text, const char* file,
                        int32_t line) = 0;
  virtual int32_t Flush() = 0;  // pushes buffered output to the file; 0 on success
  // Installs (or, with null, removes) the sink that sees every written message; returns 0.
  // The sink is called with the logger's lock held and must not log itself.
  virtual int32_t SetSink(OrvaneSink sink, void* context) = 0;
  virtual int32_t GetWrittenCount() = 0;  // messages written since the process started
  virtual int32_t IsEnabled(int32_t level) = 0;  // 1 when a message of this level is written
  virtual int32_t GetLevel() = 0;

 protected:
  ~ILogger() = default;
};

extern "C" {
// 0 on success: *logger holds one reference for the caller. Any other value: no logger.
ORVANE_EXPORT int32_t createLogger(ILogger** logger);
}
