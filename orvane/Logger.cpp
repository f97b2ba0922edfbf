// The process-wide logger: one object shared by every createLogger caller. Settings come
// from ORVANE_LOG_LEVEL (default 3) and ORVANE_LOG_FILE (default standard error).
#include <orvane/ILogger.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

class Logger final : public ILogger {
 public:
  Logger() {
    if (const char* level = std::getenv("ORVANE_LOG_LEVEL")) level_ = std::atoi(level);
    if (const char* path = std::getenv("ORVANE_LOG_FILE"); path && *path) {
      file_ = std::fopen(path, "a");
    }
    if (!file_) file_ = stderr;
  }

  // The shared logger lives as long as the process; references only count.
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  int32_t SetLevel(int32_t level) override { return level_.exchange(level); }
  int32_t GetLevel() override { return level_; }
  int32_t IsEnabled(int32_t level) override { return level <= level_ ? 1 : 0; }
  int32_t GetWrittenCount() override { return written_; }

  int32_t SetSink(OrvaneSink sink, void* context) override {
    std::lock_guard lock(mutex_);
    sink_ = sink;
    sinkContext_ = context;
    return 0;
  }

  int32_t Flush() override {
    std::lock_guard lock(mutex_);
    return std::fflush(file_);
  }

  int32_t Write(int32_t level, const char* tag, const char* text, const char* file,
                int32_t line) override {
    if (!IsEnabled(level)) return 1;
    char stamp[32];
    FormatTime(stamp, sizeof stamp);
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%s %d [%s] %s:%d %s\n", stamp, level, tag ? tag : "-",
                 file ? file : "", line, text ? text : "");
    std::fflush(file_);
    ++written_;
    if (sink_) sink_(sinkContext_, level, tag, text ? text : "", file ? file : "", line);
    return 0;
  }

 private:
  static void FormatTime(char* out, size_t size) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    const size_t n = std::strftime(out, size, "%Y-%m-%d %H:%M:%S", &parts);
    std::snprintf(out + n, size - n, ".%03d", millis);
  }

  std::atomic<int32_t> refs_{0};
  std::atomic<int32_t> level_{3};
  std::atomic<int32_t> written_{0};
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  OrvaneSink sink_ = nullptr;
  void* sinkContext_ = nullptr;
};

Logger& SharedLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace

extern "C" int32_t createLogger(ILogger** logger) {
  if (!logger) return -1;
  Logger& shared = SharedLogger();
  shared.AddRef();
  *logger = &shared;
  return 0;
}
