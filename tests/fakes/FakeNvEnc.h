// Control interface of the scriptable encoder library double (target `fake_nvcuvenc`).
//
// The double is a shared library with the encoder library's file name and soname
// (build/lib/fake/libnvcuvenc.so.1) and every function of VANDREL_NVENC_FUNCTIONS. A test
// executable links `fake_nvcuvenc` directly; the library is then loaded at start, and the
// program's own lazy binding (GetNvEncFunctions, dlopen("libnvcuvenc.so.1")) finds that
// already-loaded object by its soname. The target sets the test's build RPATH to
// build/lib/fake, so the real library in build/lib is never picked instead.
//
// Out of the box the double behaves like a working encoder:
//  - NVGetHWEncodeCaps, NVCreateEncoder, NVSetCodec, NVSetDefaultParam, NVCreateHWEncoder
//    succeed; every handle is distinct and NVDestroyEncoder frees it.
//  - NVSetParamValue accepts the documented ids (1-15, 19, 21, 35, 36, 38) and refuses every
//    other id with -1; NVGetParamValue returns the value last set on that handle for an
//    ordinary id (-1 when never set), and answers 41/42 from the adapter list (one adapter,
//    "Fake NVENC adapter", SM 3.0, 8 MPs at 1000 MHz, 1 GiB).
//  - NVGetSPSPPS returns a valid baseline SPS and PPS (64x64), each after a 2-byte big-endian
//    length, and fails with -1 when called before NVCreateHWEncoder.
//  - NVEncodeFrame (after NVCreateHWEncoder, else -1) delivers one frame per picture through
//    the registered callbacks on the calling thread, in the order begin, acquire, release,
//    end: frame number = pictures submitted since NVCreateHWEncoder (from 0), picture type 1
//    for the first picture and 2 afterwards, and a few bytes of Annex B payload (a real IDR
//    slice for type 1, a real P slice otherwise, both with a 4-byte start code).
//
// All control functions are thread-safe. Call FakeNvEnc_Reset() at the start of each test:
// the state is process-wide and outlives tests. Callbacks are never invoked while the
// double's own lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binding/NvEncApi.h"

#define FAKE_NVENC_API __attribute__((visibility("default")))

// One call into the library's functions, as the double saw it.
struct FakeNvEncCall {
  std::string function;         // "NVSetParamValue", "NVEncodeFrame", ...
  NVEncoder encoder = nullptr;  // the handle passed (NVCreateEncoder: the handle made)
  int32_t id = 0;               // NVSetParamValue/NVGetParamValue: the id; NVSetCodec: the codec
  // NVSetParamValue: the value's bytes as passed (8 for ids 1, 13, 21; 12 for id 2; else 4).
  // NVGetParamValue: the bytes written back (empty when nothing was written).
  std::vector<uint8_t> value;
  int32_t result = 0;             // what the call returned (0 for void functions)
  EncodeFrameParams frame{};      // NVEncodeFrame: the record as passed
  uint32_t flags = 0;             // NVEncodeFrame: the flags argument
  std::vector<uint8_t> picture;   // NVEncodeFrame: picture bytes, when FakeNvEnc_RecordPictures
  EncoderCallbacks callbacks{};   // NVRegisterCB: the record passed
  void* user = nullptr;           // NVRegisterCB: the user pointer

  // `value` read as consecutive int32 words ({w, h} gives two words).
  std::vector<int32_t> Ints() const {
    std::vector<int32_t> words(value.size() / sizeof(int32_t));
    if (!words.empty()) std::memcpy(words.data(), value.data(), words.size() * sizeof(int32_t));
    return words;
  }
};

// One frame the double is to deliver.
struct FakeNvEncFrame {
  int32_t frameNumber = 0;
  int32_t pictureType = 2;     // 1 key, 2 P, 3 B
  std::vector<uint8_t> bytes;  // written into the buffer, cut to the capacity offered
  // Byte count passed to OnReleaseBitstream; -1 means the number of bytes written. Use it to
  // report more bytes than the buffer holds.
  int32_t reportedSize = -1;
  // Begin and acquire (and the bytes written) only: release and end never come, as from a
  // library that gives up on a frame halfway.
  bool abandoned = false;
};

// One frame the double did deliver.
struct FakeNvEncDelivered {
  int32_t frameNumber = 0;
  int32_t pictureType = 0;
  int32_t capacityOffered = 0;   // what OnAcquireBitstream stored; -1 if it left it unset
  bool bufferGiven = false;      // OnAcquireBitstream returned non-null
  int32_t bytesWritten = 0;
  int32_t reportedSize = 0;
  bool onOwnThread = false;      // delivered by the double's worker thread
};

// Everything back to the defaults above: scripts, failures, refusals, adapters, SPS/PPS,
// the call and delivery records and the counters. Waits for pending asynchronous frames.
// Encoder handles still open stay valid.
FAKE_NVENC_API void FakeNvEnc_Reset();

// --- Failing calls ---------------------------------------------------------------------
// Makes `function` (one of NVGetHWEncodeCaps, NVCreateEncoder, NVSetCodec,
// NVSetDefaultParam, NVCreateHWEncoder, NVGetSPSPPS, NVEncodeFrame, NVGetParamValue) return
// `result` once it has succeeded `afterSuccesses` times (counted from this call), for
// `times` calls (-1: for ever). A failing NVCreateEncoder makes no handle; a failing
// NVEncodeFrame delivers nothing and does not count as a submitted picture; a failing
// NVGetSPSPPS writes nothing.
FAKE_NVENC_API void FakeNvEnc_FailCall(const std::string& function, int32_t afterSuccesses = 0,
                                       int32_t result = -1, int32_t times = -1);

// --- Refusing parameters ---------------------------------------------------------------
// NVSetParamValue returns `result` for `id`; with `onlyValue`, only when the value's first
// int32 equals it (e.g. refuse id 7 only for value 3). Refused values are not stored.
FAKE_NVENC_API void FakeNvEnc_RefuseParam(int32_t id, int32_t result = -1);
FAKE_NVENC_API void FakeNvEnc_RefuseParamValue(int32_t id, int32_t onlyValue,
                                               int32_t result = -1);

// --- Adapters (ids 41 and 42) ------------------------------------------------------------
// The adapters that id 42 describes; record i answers ordinal i, copied as given (set
// `ordinal` yourself). Id 41 reports their number unless FakeNvEnc_SetGpuCount overrides it.
FAKE_NVENC_API void FakeNvEnc_SetAdapters(const std::vector<GpuAttributes>& adapters);
// Id 41 reports `count` whatever the adapter list holds (an ordinal beyond the list makes
// id 42 fail without writing).
FAKE_NVENC_API void FakeNvEnc_SetGpuCount(int32_t count);
// Makes NVGetParamValue for `id` (41 or 42) return `result`; with `writeFirst` the value is
// still written before failing, without it nothing is written.
FAKE_NVENC_API void FakeNvEnc_FailGpuQuery(int32_t id, bool writeFirst, int32_t result = -1);
// Builds an adapter record (name cut to 255 characters, zero-terminated).
FAKE_NVENC_API GpuAttributes FakeNvEnc_Adapter(int32_t ordinal, const std::string& name,
                                               int32_t smMajor, int32_t smMinor,
                                               int32_t clockRateKHz, int32_t multiprocessors,
                                               uint32_t totalMemory);

// --- Parameter sets ----------------------------------------------------------------------
// The bytes NVGetSPSPPS writes (cut to the caller's size), and the count it reports
// (-1: the number of bytes written).
FAKE_NVENC_API void FakeNvEnc_SetSpsPps(const std::vector<uint8_t>& bytes,
                                        int32_t reportedCount = -1);
// The default parameter sets: 2-byte length + SPS, 2-byte length + PPS.
FAKE_NVENC_API std::vector<uint8_t> FakeNvEnc_DefaultSpsPps();

// --- Frame delivery -----------------------------------------------------------------------
// When picture k (the k-th accepted NVEncodeFrame call since NVCreateHWEncoder, from 0) is
// submitted, deliver exactly `frames`, in this order, instead of the default frame. An
// empty list delivers nothing on that call (a held-back frame). Scripts stay until reset
// and apply again after the next NVCreateHWEncoder.
FAKE_NVENC_API void FakeNvEnc_ScriptEncode(int32_t k, const std::vector<FakeNvEncFrame>& frames);
// The default frame for picture `number` (type 1 for 0, else 2, real slice bytes).
FAKE_NVENC_API FakeNvEncFrame FakeNvEnc_DefaultFrame(int32_t number);
// Every default (unscripted) frame carries `bytes` instead of the real slice bytes.
FAKE_NVENC_API void FakeNvEnc_SetDefaultPayload(const std::vector<uint8_t>& bytes);
// With `enabled`, frames are delivered by a worker thread of the double: NVEncodeFrame
// queues them and returns at once. A call with the last-frame flag set, NVDestroyEncoder
// and FakeNvEnc_WaitDelivered wait until everything queued was delivered. `delay` is
// slept before each asynchronous frame (to widen races).
FAKE_NVENC_API void FakeNvEnc_DeliverOnThread(bool enabled,
                                              std::chrono::microseconds delay = {});
FAKE_NVENC_API void FakeNvEnc_WaitDelivered();
// With `enabled`, NVEncodeFrame copies the picture bytes into the call record (pitch ×
// height for UYVY/YUY2, pitch × height × 3/2 for NV12/IYUV).
FAKE_NVENC_API void FakeNvEnc_RecordPictures(bool enabled);

// --- Records -------------------------------------------------------------------------------
// Every call since the last reset, oldest first.
FAKE_NVENC_API std::vector<FakeNvEncCall> FakeNvEnc_Calls();
// The calls to one function.
FAKE_NVENC_API std::vector<FakeNvEncCall> FakeNvEnc_CallsTo(const std::string& function);
// The values sent for `id` through NVSetParamValue, in order, accepted or not, each as int32
// words (id 38 set to 16 then -1 gives {{16}, {-1}}).
FAKE_NVENC_API std::vector<std::vector<int32_t>> FakeNvEnc_SetValues(int32_t id);
// The names of the functions called, in order (a quick way to check call order).
FAKE_NVENC_API std::vector<std::string> FakeNvEnc_CallOrder();
// Every frame delivered since the last reset, in delivery order.
FAKE_NVENC_API std::vector<FakeNvEncDelivered> FakeNvEnc_Delivered();
// The number of encoder handles currently open.
FAKE_NVENC_API int32_t FakeNvEnc_OpenHandles();
