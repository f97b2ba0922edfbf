// The encoder library's entry points, as the double implements them.
#include <cstring>

#include "FakeNvEncState.h"

using fake_nvenc::Encoder;
using fake_nvenc::GetState;
using fake_nvenc::State;

namespace {

// Bytes of the value that NVSetParamValue reads for `id`.
size_t ValueSize(int32_t id) {
  // The value arrives as an untyped pointer, so the id alone decides how many bytes are read. Too
  // large a size here would read past the caller's variable.
  switch (id) {
    case NVVE_OUT_SIZE:
    case NVVE_IN_SIZE:
    case NVVE_FRAME_RATE:
      return 8;
    case NVVE_ASPECT_RATIO:
      return 12;
    default:
      return 4;
  }
}

// Ids 41 and 42 are absent because they can only be queried, through NVGetParamValue; setting them
// gives -1.
bool IsKnownId(int32_t id) {
  return (id >= 1 && id <= 15) || id == 19 || id == 21 || id == 35 || id == 36 || id == 38;
}

// Returns null for a handle that is not open. The map keeps ownership, so the pointer is good only
// while the caller holds state.mutex, since NVDestroyEncoder erases the entry under that lock.
Encoder* Find(State& state, NVEncoder handle) {
  auto found = state.encoders.find(handle);
  return found == state.encoders.end() ? nullptr : found->second.get();
}

FakeNvEncCall MakeCall(const char* function, NVEncoder encoder, int32_t id = 0) {
  FakeNvEncCall call;
  call.function = function;
  call.encoder = encoder;
  call.id = id;
  return call;
}

// Records a call with its result and returns the result.
int32_t Finish(State& state, FakeNvEncCall call, int32_t result) {
  // Every caller holds state.mutex here, which keeps the record in call order across threads.
  call.result = result;
  state.calls.push_back(std::move(call));
  return result;
}

// The common shape of the calls that take a handle and may be made to fail.
template <typename Action>
int32_t Simple(const char* function, NVEncoder handle, int32_t id, Action action) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  Encoder* encoder = Find(state, handle);
  int32_t result = 0;
  // An unknown handle gives -1 before ShouldFail is consulted, so a scripted failure is applied
  // only to calls on an open encoder.
  if (!encoder) return Finish(state, MakeCall(function, handle, id), -1);
  if (fake_nvenc::ShouldFail(state, function, result))
    return Finish(state, MakeCall(function, handle, id), result);
  // The action runs with state.mutex held, so it may read the shared state but must not call
  // another entry point, which would lock the same non-recursive mutex again.
  return Finish(state, MakeCall(function, handle, id), action(*encoder));
}

int32_t SetParam(State& state, Encoder& encoder, FakeNvEncCall& call, int32_t id,
                 const void* value) {
  if (!value) return -1;
  // The bytes go into the call record before any check, so a refused or unknown id still shows the
  // value that was sent.
  call.value.resize(ValueSize(id));
  std::memcpy(call.value.data(), value, call.value.size());
  int32_t first = 0;
  // Each size from ValueSize is at least 4, so the first word can always be read; for a width and
  // height pair it is the width.
  std::memcpy(&first, value, sizeof(first));
  // Refusals come before the known-id check, so a test can also choose the result for an unknown
  // id. The first matching entry wins.
  for (const fake_nvenc::Refusal& refusal : state.refusals)
    if (refusal.id == id && (refusal.anyValue || refusal.value == first)) return refusal.result;
  if (!IsKnownId(id)) return -1;
  encoder.params[id] = call.value;
  return 0;
}

// Answers ids 41 and 42. A scripted query failure decides the result, while its writeFirst flag
// separately decides whether the caller's memory is filled before that failure is returned.
int32_t GetGpu(State& state, FakeNvEncCall& call, int32_t id, void* value) {
  auto failure = state.gpuQueryFailures.find(id);
  const bool failing = failure != state.gpuQueryFailures.end();
  const bool write = !failing || failure->second.writeFirst;
  if (id == NVVE_GET_GPU_COUNT) {
    // A negative override means none is set; an override of 0 is honoured and reports no adapters
    // even when the list has some.
    const int32_t count = state.gpuCountOverride >= 0
                              ? state.gpuCountOverride
                              : static_cast<int32_t>(state.adapters.size());
    if (write) {
      std::memcpy(value, &count, sizeof(count));
      call.value.assign(reinterpret_cast<const uint8_t*>(&count),
                        reinterpret_cast<const uint8_t*>(&count) + sizeof(count));
    }
    return failing ? failure->second.result : 0;
  }
  auto* record = static_cast<GpuAttributes*>(value);
  // The caller passes the wanted ordinal in the record itself, so it is read before the record is
  // overwritten.
  const int32_t ordinal = record->ordinal;
  const bool known = ordinal >= 0 && ordinal < static_cast<int32_t>(state.adapters.size());
  if (write && known) {
    *record = state.adapters[static_cast<size_t>(ordinal)];
    call.value.assign(reinterpret_cast<const uint8_t*>(record),
                      reinterpret_cast<const uint8_t*>(record) + sizeof(*record));
  }
  if (failing) return failure->second.result;
  // With one adapter in the list, ordinal 0 succeeds, while 1 or -1 returns -1 and leaves the
  // record untouched.
  return known ? 0 : -1;
}

size_t PictureBytes(const EncodeFrameParams& params) {
  // Without this test a negative pitch or height would turn into a huge size_t, and the copy would
  // run far past the picture.
  if (params.pitch <= 0 || params.height <= 0) return 0;
  const size_t lines = static_cast<size_t>(params.height);
  const size_t pitch = static_cast<size_t>(params.pitch);
  // These formats add half again for chroma: pitch 64 and height 64 give 6144 bytes, against 4096
  // for the others.
  if (params.surfaceFormat == NV_SURFACE_NV12 || params.surfaceFormat == NV_SURFACE_IYUV)
    return pitch * lines * 3 / 2;
  return pitch * lines;
}

std::vector<FakeNvEncFrame> FramesFor(State& state, int32_t picture) {
  auto scripted = state.script.find(picture);
  // A script entry with an empty list is returned as it is, which holds the frame back; only a
  // picture with no entry gets the default frame.
  if (scripted != state.script.end()) return scripted->second;
  FakeNvEncFrame frame = FakeNvEnc_DefaultFrame(picture);
  if (!state.defaultPayload.empty()) frame.bytes = state.defaultPayload;
  return {frame};
}

}  // namespace

extern "C" {

FAKE_NVENC_API int32_t NVGetHWEncodeCaps(void) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  int32_t result = 0;
  fake_nvenc::ShouldFail(state, "NVGetHWEncodeCaps", result);
  return Finish(state, MakeCall("NVGetHWEncodeCaps", nullptr), result);
}

FAKE_NVENC_API int32_t NVCreateEncoder(NVEncoder* encoder) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  int32_t result = 0;
  if (!encoder) return Finish(state, MakeCall("NVCreateEncoder", nullptr), -1);
  if (fake_nvenc::ShouldFail(state, "NVCreateEncoder", result))
    return Finish(state, MakeCall("NVCreateEncoder", nullptr), result);
  auto made = std::make_unique<Encoder>();
  // The handle is the address of the heap object, taken before ownership moves into the map. It
  // stays the same until NVDestroyEncoder erases the entry.
  NVEncoder handle = made.get();
  state.encoders.emplace(handle, std::move(made));
  *encoder = handle;
  return Finish(state, MakeCall("NVCreateEncoder", handle), 0);
}

FAKE_NVENC_API int32_t NVSetCodec(NVEncoder encoder, int32_t codec) {
  return Simple("NVSetCodec", encoder, codec,
                [codec](Encoder&) { return codec == NV_CODEC_H264 ? 0 : -1; });
}

FAKE_NVENC_API int32_t NVSetDefaultParam(NVEncoder encoder) {
  return Simple("NVSetDefaultParam", encoder, 0, [](Encoder& e) {
    // Forgets every stored value, so NVGetParamValue returns -1 for an ordinary id until it is set
    // again.
    e.params.clear();
    return 0;
  });
}

FAKE_NVENC_API int32_t NVSetParamValue(NVEncoder encoder, int32_t id, void* value) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeNvEncCall call = MakeCall("NVSetParamValue", encoder, id);
  Encoder* found = Find(state, encoder);
  const int32_t result = found ? SetParam(state, *found, call, id, value) : -1;
  return Finish(state, std::move(call), result);
}

FAKE_NVENC_API int32_t NVGetParamValue(NVEncoder encoder, int32_t id, void* value) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeNvEncCall call = MakeCall("NVGetParamValue", encoder, id);
  Encoder* found = Find(state, encoder);
  int32_t result = -1;
  if (!found || !value) return Finish(state, std::move(call), -1);
  // This failure covers every id, including 41 and 42, and writes nothing to the caller's value.
  if (fake_nvenc::ShouldFail(state, "NVGetParamValue", result))
    return Finish(state, std::move(call), result);
  if (id == NVVE_GET_GPU_COUNT || id == NVVE_GET_GPU_ATTRIBUTES) {
    result = GetGpu(state, call, id, value);
  } else if (auto stored = found->params.find(id); stored != found->params.end()) {
    // Copies as many bytes as were set, so the caller's buffer must hold the full value, for
    // example 12 bytes for id 2.
    std::memcpy(value, stored->second.data(), stored->second.size());
    call.value = stored->second;
    result = 0;
  }
  return Finish(state, std::move(call), result);
}

FAKE_NVENC_API void NVRegisterCB(NVEncoder encoder, EncoderCallbacks callbacks, void* user) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  FakeNvEncCall call = MakeCall("NVRegisterCB", encoder);
  call.callbacks = callbacks;
  call.user = user;
  // The call is recorded even for an unknown handle, but callbacks are kept only on an open
  // encoder.
  if (Encoder* found = Find(state, encoder)) {
    found->callbacks = callbacks;
    found->user = user;
  }
  Finish(state, std::move(call), 0);
}

FAKE_NVENC_API int32_t NVCreateHWEncoder(NVEncoder encoder) {
  return Simple("NVCreateHWEncoder", encoder, 0, [](Encoder& e) {
    e.hwCreated = true;
    // Restarting the count makes the next picture number 0 again, so the scripts apply from their
    // beginning.
    e.pictures = 0;
    return 0;
  });
}

FAKE_NVENC_API int32_t NVGetSPSPPS(NVEncoder encoder, unsigned char* buffer, int32_t size,
                                   int32_t* used) {
  State& state = GetState();
  return Simple("NVGetSPSPPS", encoder, 0, [&](Encoder& e) {
    if (!e.hwCreated || !buffer || !used || size < 0) return -1;
    // The copy is cut to the caller's size: with 20 bytes set and a size of 8, 8 are written and 8
    // reported, unless a reported count was set.
    const size_t count = std::min(state.spsPps.size(), static_cast<size_t>(size));
    std::memcpy(buffer, state.spsPps.data(), count);
    *used = state.spsPpsReported >= 0 ? state.spsPpsReported : static_cast<int32_t>(count);
    return 0;
  });
}

FAKE_NVENC_API int32_t NVEncodeFrame(NVEncoder encoder, EncodeFrameParams* params,
                                     uint32_t flags, void* /*reserved*/) {
  State& state = GetState();
  std::vector<fake_nvenc::Delivery> deliveries;
  bool async = false;
  int32_t result = -1;
  {
    // The lock covers only the bookkeeping. Callbacks run after it is released, because one that
    // calls back into the library would otherwise block on this mutex.
    std::lock_guard<std::mutex> lock(state.mutex);
    FakeNvEncCall call = MakeCall("NVEncodeFrame", encoder);
    call.flags = flags;
    if (params) call.frame = *params;
    if (params && params->picture && state.recordPictures)
      call.picture.assign(params->picture, params->picture + PictureBytes(*params));
    Encoder* found = Find(state, encoder);
    if (found && found->hwCreated && params && !fake_nvenc::ShouldFail(state, "NVEncodeFrame", result)) {
      result = 0;
      // Callbacks and user pointer are copied into each delivery, so a later NVRegisterCB affects
      // only pictures submitted after it.
      for (FakeNvEncFrame& frame : FramesFor(state, found->pictures))
        deliveries.push_back({found->callbacks, found->user, std::move(frame)});
      // Only accepted pictures count, and held-back ones are included: if picture 1 is scripted
      // with no frames, the next default frame is still number 2.
      ++found->pictures;
    }
    async = state.async;
    Finish(state, std::move(call), result);
  }
  if (!async) {
    for (const auto& delivery : deliveries) fake_nvenc::Deliver(delivery, false);
  } else {
    state.worker.Post(std::move(deliveries));
    // The last picture returns only after the queue has drained, so the caller has had every
    // callback by then.
    if (params && params->lastFrame) state.worker.WaitIdle();
  }
  return result;
}

FAKE_NVENC_API int32_t NVDestroyEncoder(NVEncoder encoder) {
  State& state = GetState();
  state.worker.WaitIdle();  // no callback may arrive once the handle is gone
  // Locked only after the wait, so callbacks still running can enter the library and finish.
  std::lock_guard<std::mutex> lock(state.mutex);
  const bool erased = state.encoders.erase(encoder) > 0;
  return Finish(state, MakeCall("NVDestroyEncoder", encoder), erased ? 0 : -1);
}

}  // extern "C"
