// Process-wide state of the encoder library double, shared by its entry points and its
// control functions. Internal to the double.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeNvEnc.h"

namespace fake_nvenc {

// One handle made by NVCreateEncoder.
struct Encoder {
  EncoderCallbacks callbacks{};
  void* user = nullptr;
  bool hwCreated = false;
  int32_t pictures = 0;  // pictures accepted since NVCreateHWEncoder
  std::map<int32_t, std::vector<uint8_t>> params;
};

struct Failure {
  int32_t afterSuccesses = 0;
  int32_t result = -1;
  int32_t times = -1;  // -1: for ever
  int32_t successes = 0;
};

struct Refusal {
  int32_t id = 0;
  bool anyValue = true;
  int32_t value = 0;
  int32_t result = -1;
};

struct GpuQueryFailure {
  bool writeFirst = false;
  int32_t result = -1;
};

// A frame on its way to one handle's callbacks.
struct Delivery {
  EncoderCallbacks callbacks{};
  void* user = nullptr;
  FakeNvEncFrame frame;
};

// Runs the callbacks of one frame; called without the state's lock.
void Deliver(const Delivery& delivery, bool onOwnThread);

// The double's own delivery thread, started on first use.
class Worker {
 public:
  ~Worker();
  void Post(std::vector<Delivery> deliveries);
  void WaitIdle();
  void SetDelay(std::chrono::microseconds delay);

 private:
  void Run();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Delivery> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::chrono::microseconds delay_{0};
  std::thread thread_;
};

struct State {
  std::mutex mutex;
  std::map<NVEncoder, std::unique_ptr<Encoder>> encoders;
  std::vector<FakeNvEncCall> calls;
  std::map<std::string, Failure> failures;
  std::vector<Refusal> refusals;
  std::vector<GpuAttributes> adapters;
  int32_t gpuCountOverride = -1;  // -1: the adapter list's size
  std::map<int32_t, GpuQueryFailure> gpuQueryFailures;
  std::vector<uint8_t> spsPps;
  int32_t spsPpsReported = -1;
  std::map<int32_t, std::vector<FakeNvEncFrame>> script;
  std::vector<uint8_t> defaultPayload;  // empty: the real slice bytes
  bool async = false;
  bool recordPictures = false;
  std::vector<FakeNvEncDelivered> delivered;
  // Last member: destroyed first, so its thread stops before the rest goes.
  Worker worker;
};

State& GetState();
// Back to the defaults; the caller holds the lock. Open handles stay.
void ResetLocked(State& state);
// Whether `function` is to fail now, and with which result; counts a success otherwise.
bool ShouldFail(State& state, const std::string& function, int32_t& result);

}  // namespace fake_nvenc
