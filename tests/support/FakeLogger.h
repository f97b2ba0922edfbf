// A logger that records what a message does to it, for tests of the message class.
#pragma once

#include <orvane/ILogger.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace support_tests {

// Holds copies of the strings, so a test can read them after the caller's buffers are gone.
struct WriteCall {
  int32_t level;
  std::optional<std::string> tag;  // nullopt for a null tag
  std::string text;
  std::optional<std::string> file;  // nullopt for a null file
  int32_t line;
};

// AddRef, Release and Write share one event list, so a test can check their order, such as a
// reference taken before the write; the other calls leave no event.
class FakeLogger final : public ILogger {
 public:
  explicit FakeLogger(int32_t level = 7) : level_(level) {}
  int32_t AddRef() override {
    events.push_back("AddRef");
    return ++references;
  }
  int32_t Release() override {
    events.push_back("Release");
    // Reaching zero deletes nothing: the test owns the object, and balanced calls bring the count
    // back to 0.
    return --references;
  }
  int32_t SetLevel(int32_t level) override { return std::exchange(level_, level); }
  int32_t Write(int32_t level, const char* tag, const char* text, const char* file,
                int32_t line) override {
    events.push_back("Write");
    // Tag and file may be null, but text must not be.
    writes.push_back({level, tag ? std::optional<std::string>(tag) : std::nullopt, text,
                      file ? std::optional<std::string>(file) : std::nullopt, line});
    return 0;
  }
  int32_t Flush() override { return 0; }
  int32_t SetSink(OrvaneSink, void*) override { return 0; }
  int32_t GetWrittenCount() override { return static_cast<int32_t>(writes.size()); }
  // Higher numbers are more detailed: at level 6, 6 passes and 7 does not.
  int32_t IsEnabled(int32_t level) override { return level <= level_; }
  int32_t GetLevel() override { return level_; }

  int32_t references = 0;
  std::vector<std::string> events;
  std::vector<WriteCall> writes;

 private:
  int32_t level_;
};

}  // namespace support_tests
