// The double's state, its delivery of frames and its control functions.
#include <algorithm>
#include <cstring>

#include "FakeNvEncState.h"

namespace fake_nvenc {
namespace {

// A 64x64 baseline stream made by a real encoder: SPS, PPS, an IDR slice and a P slice.
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x04, 0x26, 0xc0,
                                   0x44, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00,
                                   0x03, 0x00, 0xc8, 0x3c, 0x48, 0x99, 0x20};
// Kept without a start code, since AppendWithLength puts a length in front instead; the two slices
// below carry their own 00 00 00 01 start code.
const std::vector<uint8_t> kPps = {0x68, 0xcb, 0x83, 0xcb, 0x20};
const std::vector<uint8_t> kIdrSlice = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x0b,
                                        0xf2, 0x62, 0x80, 0x00, 0xab, 0xcc, 0x9c, 0x9c,
                                        0x9d, 0x75, 0xd7, 0x5d, 0x75, 0xd7, 0x5d, 0x75, 0xe0};
const std::vector<uint8_t> kPSlice = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9a, 0x38, 0x15, 0xe1, 0x18};

// Writes the unit's size as two bytes, high byte first, then the unit itself. The 23-byte kSps
// gets the prefix 0x00 0x17. A unit must stay below 65536 bytes to fit the prefix.
void AppendWithLength(std::vector<uint8_t>& out, const std::vector<uint8_t>& unit) {
  out.push_back(static_cast<uint8_t>(unit.size() >> 8));
  out.push_back(static_cast<uint8_t>(unit.size() & 0xff));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

State& GetState() {
  static State state;
  // The language runs this initialiser once, and other threads calling in meanwhile wait for it,
  // so the defaults can be set without the mutex. ResetLocked must therefore not call GetState,
  // directly or through its helpers.
  static const bool initialised = (ResetLocked(state), true);
  (void)initialised;
  return state;
}

// Touches neither the worker's queue nor its delay; FakeNvEnc_Reset deals with those around this
// call.
void ResetLocked(State& state) {
  state.calls.clear();
  state.failures.clear();
  state.refusals.clear();
  state.adapters = {FakeNvEnc_Adapter(0, "Fake NVENC adapter", 3, 0, 1000000, 8, 1u << 30)};
  state.gpuCountOverride = -1;
  state.gpuQueryFailures.clear();
  state.spsPps = FakeNvEnc_DefaultSpsPps();
  state.spsPpsReported = -1;
  state.script.clear();
  state.defaultPayload.clear();
  state.async = false;
  state.recordPictures = false;
  state.delivered.clear();
  // Handles that stay open start counting pictures from 0 again, in step with the cleared script.
  for (auto& entry : state.encoders) entry.second->pictures = 0;
}

// Takes no lock although it changes the entry's counters. With afterSuccesses 1, result 7 and
// times 1, the first call raises successes to 1 and passes, the second lowers times to 0 and fails
// with 7, and later calls pass because times is 0.
bool ShouldFail(State& state, const std::string& function, int32_t& result) {
  auto found = state.failures.find(function);
  if (found == state.failures.end()) return false;
  Failure& failure = found->second;
  if (failure.successes < failure.afterSuccesses || failure.times == 0) {
    ++failure.successes;
    return false;
  }
  // A negative count is left alone, so such an entry goes on failing until it is replaced or
  // reset.
  if (failure.times > 0) --failure.times;
  result = failure.result;
  return true;
}

// Calls begin, acquire, release and end in that order, skipping callbacks that are not set. The
// state's mutex is taken only after the last of them, so a callback may itself use functions that
// lock it, and the record appears only once the frame is over.
void Deliver(const Delivery& delivery, bool onOwnThread) {
  const FakeNvEncFrame& frame = delivery.frame;
  const EncoderCallbacks& callbacks = delivery.callbacks;
  FrameInfo info{frame.frameNumber, frame.pictureType};
  FakeNvEncDelivered record;
  record.frameNumber = frame.frameNumber;
  record.pictureType = frame.pictureType;
  record.onOwnThread = onOwnThread;
  if (callbacks.OnBeginFrame) callbacks.OnBeginFrame(&info, delivery.user);
  // Stays -1 in the record if there is no acquire callback or it leaves the capacity unset.
  int32_t capacity = -1;
  unsigned char* buffer =
      callbacks.OnAcquireBitstream ? callbacks.OnAcquireBitstream(&capacity, delivery.user) : nullptr;
  record.capacityOffered = capacity;
  record.bufferGiven = buffer != nullptr;
  if (buffer) {
    // A zero or negative capacity leaves no room, so nothing is copied even if a buffer was given.
    const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
    record.bytesWritten = static_cast<int32_t>(std::min(room, frame.bytes.size()));
    std::memcpy(buffer, frame.bytes.data(), static_cast<size_t>(record.bytesWritten));
  }
  // The reported size may differ from what was written: 40 bytes scripted with a reported size of
  // 1000 and a capacity of 16 write 16 but report 1000. A negative value reports the written
  // count.
  record.reportedSize = frame.reportedSize >= 0 ? frame.reportedSize : record.bytesWritten;
  // An abandoned frame stops after the acquire, with neither release nor end, yet is still
  // recorded below.
  if (!frame.abandoned) {
    if (callbacks.OnReleaseBitstream) callbacks.OnReleaseBitstream(record.reportedSize, buffer, delivery.user);
    if (callbacks.OnEndFrame) callbacks.OnEndFrame(&info, delivery.user);
  }
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.delivered.push_back(record);
}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that Run cannot miss it between testing its condition and going to
    // sleep. The lock is released before the join because Run needs it to finish.
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Worker::Post(std::vector<Delivery> deliveries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Delivery& delivery : deliveries) queue_.push_back(std::move(delivery));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  // Run and WaitIdle sleep on the same condition variable, so waking just one thread could pick a
  // WaitIdle caller and leave Run asleep.
  changed_.notify_all();
}

void Worker::WaitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The queue is already empty while its last frame is being delivered, hence the check of busy_
  // as well. Calling this from a callback on the worker's thread would never return, as busy_
  // stays set until that callback is done.
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Worker::SetDelay(std::chrono::microseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

void Worker::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Tested after the wait rather than stop_ itself, so frames queued before the stop are still
    // delivered.
    if (queue_.empty()) return;  // stopping with nothing left
    Delivery delivery = std::move(queue_.front());
    queue_.pop_front();
    // Set in the same locked stretch as the pop, so WaitIdle never sees an empty queue with this
    // frame unaccounted for.
    busy_ = true;
    const auto delay = delay_;
    // Neither the sleep nor the callbacks hold the mutex, so Post and SetDelay do not block on
    // them; a new delay applies from the next frame taken.
    lock.unlock();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Deliver(delivery, true);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace fake_nvenc

using fake_nvenc::GetState;

void FakeNvEnc_Reset() {
  auto& state = GetState();
  // Must come before the lock: the worker takes state.mutex in Deliver to record a frame, so
  // waiting with it held would deadlock. It also keeps late frames out of the cleared record.
  state.worker.WaitIdle();
  std::lock_guard<std::mutex> lock(state.mutex);
  fake_nvenc::ResetLocked(state);
  state.worker.SetDelay({});
}

void FakeNvEnc_FailCall(const std::string& function, int32_t afterSuccesses, int32_t result,
                        int32_t times) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Replaces an earlier entry for the same function and starts its count of successes at 0.
  state.failures[function] = fake_nvenc::Failure{afterSuccesses, result, times, 0};
}

void FakeNvEnc_RefuseParam(int32_t id, int32_t result) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Refusals add up until a reset. The 0 is only a filler here, as the flag before it says that
  // the value does not matter.
  state.refusals.push_back({id, true, 0, result});
}

void FakeNvEnc_RefuseParamValue(int32_t id, int32_t onlyValue, int32_t result) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.refusals.push_back({id, false, onlyValue, result});
}

void FakeNvEnc_SetAdapters(const std::vector<GpuAttributes>& adapters) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.adapters = adapters;
}

void FakeNvEnc_SetGpuCount(int32_t count) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.gpuCountOverride = count;
}

void FakeNvEnc_FailGpuQuery(int32_t id, bool writeFirst, int32_t result) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.gpuQueryFailures[id] = {writeFirst, result};
}

GpuAttributes FakeNvEnc_Adapter(int32_t ordinal, const std::string& name, int32_t smMajor,
                                int32_t smMinor, int32_t clockRateKHz, int32_t multiprocessors,
                                uint32_t totalMemory) {
  GpuAttributes adapter{};
  adapter.ordinal = ordinal;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator,
  // so a long name is cut but still ends properly.
  std::memcpy(adapter.name, name.data(), std::min(name.size(), sizeof(adapter.name) - 1));
  adapter.totalMemory = totalMemory;
  adapter.smMajor = smMajor;
  adapter.smMinor = smMinor;
  adapter.clockRate = clockRateKHz;
  adapter.multiprocessorCount = multiprocessors;
  return adapter;
}

void FakeNvEnc_SetSpsPps(const std::vector<uint8_t>& bytes, int32_t reportedCount) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.spsPps = bytes;
  state.spsPpsReported = reportedCount;
}

// Gives 2 + 23 + 2 + 5 = 32 bytes. It uses no state, which lets ResetLocked call it with the lock
// held.
std::vector<uint8_t> FakeNvEnc_DefaultSpsPps() {
  std::vector<uint8_t> bytes;
  fake_nvenc::AppendWithLength(bytes, fake_nvenc::kSps);
  fake_nvenc::AppendWithLength(bytes, fake_nvenc::kPps);
  return bytes;
}

void FakeNvEnc_ScriptEncode(int32_t k, const std::vector<FakeNvEncFrame>& frames) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // An empty list is a valid entry of its own: the picture is accepted but no frame comes out.
  state.script[k] = frames;
}

FakeNvEncFrame FakeNvEnc_DefaultFrame(int32_t number) {
  FakeNvEncFrame frame;
  frame.frameNumber = number;
  // Number 0 gets type 1 with the IDR slice, any other number type 2 with the P slice.
  frame.pictureType = number == 0 ? 1 : 2;
  frame.bytes = number == 0 ? fake_nvenc::kIdrSlice : fake_nvenc::kPSlice;
  return frame;
}

void FakeNvEnc_SetDefaultPayload(const std::vector<uint8_t>& bytes) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.defaultPayload = bytes;
}

void FakeNvEnc_DeliverOnThread(bool enabled, std::chrono::microseconds delay) {
  auto& state = GetState();
  // Frames already queued go out with the old delay before either setting changes, and the wait
  // comes before the lock for the same reason as in FakeNvEnc_Reset.
  state.worker.WaitIdle();
  state.worker.SetDelay(delay);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.async = enabled;
}

void FakeNvEnc_WaitDelivered() { GetState().worker.WaitIdle(); }

void FakeNvEnc_RecordPictures(bool enabled) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.recordPictures = enabled;
}

std::vector<FakeNvEncCall> FakeNvEnc_Calls() {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.calls;
}

std::vector<FakeNvEncCall> FakeNvEnc_CallsTo(const std::string& function) {
  std::vector<FakeNvEncCall> matching;
  // The loop runs over a temporary copy of the log, so moving calls out of it leaves the recorded
  // ones intact.
  for (FakeNvEncCall& call : FakeNvEnc_Calls())
    if (call.function == function) matching.push_back(std::move(call));
  return matching;
}

std::vector<std::vector<int32_t>> FakeNvEnc_SetValues(int32_t id) {
  std::vector<std::vector<int32_t>> values;
  for (const FakeNvEncCall& call : FakeNvEnc_CallsTo("NVSetParamValue"))
    if (call.id == id) values.push_back(call.Ints());
  return values;
}

std::vector<std::string> FakeNvEnc_CallOrder() {
  std::vector<std::string> names;
  for (const FakeNvEncCall& call : FakeNvEnc_Calls()) names.push_back(call.function);
  return names;
}

std::vector<FakeNvEncDelivered> FakeNvEnc_Delivered() {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.delivered;
}

int32_t FakeNvEnc_OpenHandles() {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Since a reset keeps open handles, one left behind by an earlier test is counted here too.
  return static_cast<int32_t>(state.encoders.size());
}
