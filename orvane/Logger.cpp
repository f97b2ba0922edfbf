// The process-wide logger: one object shared by every createLogger caller. Settings come
// from ORVANE_LOG_LEVEL (default 3) and ORVANE_LOG_FILE (default standard error), read once
// when the first logger is handed out.
#include <orvane/ILogger.h>
#include <orvane/Testing.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int32_t kDefaultLevel = 3;

// A level setting that is not a whole number in int32's range keeps the default.
int32_t LevelFromEnvironment() {
  const char* text = std::getenv("ORVANE_LOG_LEVEL");
  if (!text || !*text) return kDefaultLevel;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return kDefaultLevel;
  return static_cast<int32_t>(value);
}

// "2024-05-01 12:34:56.789", local time.
std::string TimeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const int millis =
      static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char out[40];
  const size_t n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(out + n, sizeof out - n, ".%03d", millis);
  return out;
}

// Line breaks inside a text are written as \n and \r, so that every message stays on one
// line of the file and a reader can always split the file by lines.
void AppendOneLine(std::string& line, const char* text) {
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      line += "\\n";
    } else if (*p == '\r') {
      line += "\\r";
    } else {
      line += *p;
    }
  }
}

class Logger final : public ILogger {
 public:
  Logger() : level_(LevelFromEnvironment()) {
    if (const char* path = std::getenv("ORVANE_LOG_FILE"); path && *path) {
      file_ = std::fopen(path, "ae");
    }
    if (!file_) file_ = stderr;
  }

  // The shared logger lives as long as the process; references only count.
  int32_t AddRef() override {
    taken_.fetch_add(1, std::memory_order_relaxed);
    return ++refs_;
  }
  int32_t Release() override {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return --refs_;
  }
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

  // One line: time, level, tag ("-" for none), file:line, text.
  int32_t Write(int32_t level, const char* tag, const char* text, const char* file,
                int32_t line) override {
    if (!IsEnabled(level)) return 1;
    if (!text) text = "";
    if (!file) file = "";
    std::string out = TimeStamp();
    out += ' ';
    out += std::to_string(level);
    out += " [";
    out += tag ? tag : "-";
    out += "] ";
    out += file;
    out += ':';
    out += std::to_string(line);
    out += ' ';
    AppendOneLine(out, text);
    out += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(out.data(), 1, out.size(), file_);
    std::fflush(file_);
    ++written_;
    if (sink_) sink_(sinkContext_, level, tag, text, file, line);
    return 0;
  }

  // The reference that createLogger hands out.
  void HandOut() { AddRef(); }
  int64_t Taken() const { return taken_; }
  int64_t Dropped() const { return dropped_; }

 private:
  std::atomic<int32_t> refs_{0};
  std::atomic<int64_t> taken_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int32_t> level_;
  std::atomic<int32_t> written_{0};
  std::mutex mutex_;  // guards the file and the sink
  std::FILE* file_ = nullptr;
  OrvaneSink sink_ = nullptr;
  void* sinkContext_ = nullptr;
};

Logger& SharedLogger() {
  static Logger* logger = new Logger;  // never destroyed: threads may log during exit
  return *logger;
}

std::atomic<int32_t> createResult{0};

}  // namespace

extern "C" int32_t createLogger(ILogger** logger) {
  if (!logger) return -1;
  if (const int32_t forced = createResult.load(); forced != 0) return forced;
  Logger& shared = SharedLogger();
  shared.HandOut();
  *logger = &shared;
  return 0;
}

extern "C" int32_t orvaneTestingSetCreateResult(int32_t result) {
  return createResult.exchange(result);
}

extern "C" int64_t orvaneTestingReferencesTaken() { return SharedLogger().Taken(); }

extern "C" int64_t orvaneTestingReferencesDropped() { return SharedLogger().Dropped(); }
