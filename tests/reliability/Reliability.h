// Helpers of the reliability suite: a transcoder reached only through the four exports,
// jobs run to their end under a deadline (a job past it counts as hung), source clips and
// damaged copies of them, and what the process holds (threads, descriptors, memory).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "vandrel/Vandrel.h"

namespace reliability {

// Sanitizer builds run the same cases with fewer iterations and more patience.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// `plain` in a plain build, `sanitized` in a sanitizer build.
constexpr int Scaled(int plain, int sanitized) { return kSanitized ? sanitized : plain; }

// Time a single small job may take before it counts as hung.
inline constexpr auto kJobPatience = std::chrono::seconds(kSanitized ? 240 : 60);

// An ASCII path (the suite's paths are) in UTF-16.
std::u16string ToUtf16(const std::string& text);

// A transcoder made by CreateVandrel and released by FreeVandrel. Release() gives it up
// early; Abandon() leaks it on purpose (a hung job still uses it, freeing would block).
class Transcoder {
 public:
  Transcoder();
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  IVideoTranscoder* operator->() const { return object_; }
  IVideoTranscoder* get() const { return object_; }
  void Release();
  void Abandon() { object_ = nullptr; }

  // Sets the paths (UTF-8 here) and the params.
  void Prepare(const std::string& input, const std::string& output,
               const TranscoderParams& params);
  TranscoderParams Defaults() const;

 private:
  IVideoTranscoder* object_ = nullptr;
};

// How a job ended, as a host sees it.
struct JobEnd {
  bool finished = false;   // IsFinished turned true before the deadline
  int32_t status = -1;     // GetStatus after the end
  double progress = -1;    // GetProgress after the end
  // Every polled value was within 0..1 and never went down, except once to 0 as the job
  // began (before that the previous job's last value shows).
  bool progressSane = true;
  std::chrono::milliseconds elapsed{0};
};

// Starts a job and polls like a host until IsFinished or the deadline; then Stop (which
// returns at once for an ended job). A hung job is abandoned, not stopped.
JobEnd RunToEnd(Transcoder& transcoder,
                std::chrono::milliseconds patience = kJobPatience);

// --- Source files --------------------------------------------------------------------
// A testsrc2 clip of this size and length at 25 pictures per second in `path`, encoded
// with `codec` (libx264 ultrafast without B pictures by default) plus `extra` arguments.
bool MakeClip(const std::string& path, const std::string& size, double seconds,
              const std::string& codec = "libx264", const std::vector<std::string>& extra = {});

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);
// The first `fraction` of the file's bytes into `to`.
bool CopyTruncated(const std::string& from, const std::string& to, double fraction);
// A copy with `count` bytes XOR-ed with 0x5A from `fraction` of the way into the file.
bool CopyDamaged(const std::string& from, const std::string& to, double fraction, size_t count);
// A copy with every `what` replaced by `with`; false when `what` is absent.
bool CopyPatched(const std::string& from, const std::string& to, const std::string& what,
                 const std::string& with);

// --- What an output holds ------------------------------------------------------------
// Pictures FFmpeg decodes from the first video stream; -1 when the file cannot be read.
int CountFrames(const std::string& file);
// True when FFmpeg reads the whole file to its end without a fatal error (damage that it
// conceals is allowed).
bool ReadsToTheEnd(const std::string& file);
int64_t FileSize(const std::string& path);  // -1 when missing

// --- What the process holds ----------------------------------------------------------
int CountThreads();
int CountOpenFds();
int64_t ResidentBytes();
// Bytes the program's allocations hold now (malloc's chunks in use, mapped ones included).
// Unlike the resident size it leaves out what the allocator keeps of freed memory, which
// depends on how many threads overlapped and so on the machine's load: a leak shows in it
// whatever the load.
int64_t HeapBytesInUse();
// Waits (up to two seconds) for the thread count to fall to `baseline` or below, since a
// joined thread leaves /proc a moment after it ends; returns the last count seen.
int SettledThreads(int baseline);

}  // namespace reliability
