// Vandrel: transcodes one video file into an H.264 file (MP4, Matroska or FLV) on a worker
// thread of its own, while the host polls progress, status and completion.
//
//   IVideoTranscoder* t = nullptr;
//   CreateVandrel(&t);            // may throw AVException* when FFmpeg cannot be bound
//   t->SetInputFile(u"in.mkv");
//   t->SetOutputFile(u"out.mp4");
//   TranscoderParams p;
//   t->GetDefaultParams(&p);
//   p.width = 1280; p.height = 720;
//   t->SetParams(&p);
//   t->Start();
//   while (!t->IsFinished()) { double f; t->GetProgress(&f); sleep... }
//   int status = t->GetStatus();  // 0 or a failure code (VANDREL_STATUS_*)
//   FreeVandrel(t);
#pragma once

#include <cstddef>
#include <cstdint>

#include "vandrel/AVException.h"

#define VANDREL_API extern "C" __attribute__((visibility("default")))

// Settings of a transcode: 21 signed 32-bit fields, 84 bytes, no gaps.
struct TranscoderParams {
  int32_t container;    // 0 MP4, 1 Matroska, 2 FLV
  int32_t profile;      // 0 Baseline, 1 Main, 2 High; other values keep the encoder's own
  int32_t streamIndex;  // container index of the video stream; else the last video stream
  int32_t width;        // output size, rounded to the nearest multiple of 16 (made even
                        // instead with the extension's option picture.exact_size)
  int32_t height;
  int32_t aspectX;      // multiply the source's sample aspect ratio
  int32_t aspectY;
  int32_t bFrames;      // B pictures between reference pictures
  int32_t deinterlace;  // non-zero: deinterlace interlaced pictures
  int32_t deblockMode;
  int32_t dynamicGop;
  int32_t idrPeriod;    // pictures between IDR pictures; 0 = the encoder's choice
  int32_t reserved1;
  int32_t avgBitrate;   // bits per second; 0 = quality-driven, capped by peakBitrate
  int32_t peakBitrate;  // bits per second
  int32_t padTop;       // black borders in pixels around the source picture
  int32_t padBottom;
  int32_t padLeft;
  int32_t padRight;
  int32_t reserved2;
  int32_t reserved3;
};
static_assert(sizeof(TranscoderParams) == 84);
static_assert(offsetof(TranscoderParams, container) == 0);
static_assert(offsetof(TranscoderParams, profile) == 4);
static_assert(offsetof(TranscoderParams, streamIndex) == 8);
static_assert(offsetof(TranscoderParams, width) == 12);
static_assert(offsetof(TranscoderParams, height) == 16);
static_assert(offsetof(TranscoderParams, aspectX) == 20);
static_assert(offsetof(TranscoderParams, aspectY) == 24);
static_assert(offsetof(TranscoderParams, bFrames) == 28);
static_assert(offsetof(TranscoderParams, deinterlace) == 32);
static_assert(offsetof(TranscoderParams, deblockMode) == 36);
static_assert(offsetof(TranscoderParams, dynamicGop) == 40);
static_assert(offsetof(TranscoderParams, idrPeriod) == 44);
static_assert(offsetof(TranscoderParams, reserved1) == 48);
static_assert(offsetof(TranscoderParams, avgBitrate) == 52);
static_assert(offsetof(TranscoderParams, peakBitrate) == 56);
static_assert(offsetof(TranscoderParams, padTop) == 60);
static_assert(offsetof(TranscoderParams, padBottom) == 64);
static_assert(offsetof(TranscoderParams, padLeft) == 68);
static_assert(offsetof(TranscoderParams, padRight) == 72);
static_assert(offsetof(TranscoderParams, reserved2) == 76);
static_assert(offsetof(TranscoderParams, reserved3) == 80);

// Status codes of GetStatus.
enum VandrelStatus : int32_t {
  VANDREL_STATUS_OK = 0,
  VANDREL_STATUS_INPUT = 2,    // input not opened
  VANDREL_STATUS_OUTPUT = 3,   // output not set up
  VANDREL_STATUS_DECODER = 4,  // decoder not opened
  VANDREL_STATUS_ENCODER = 5,  // encoder not initialised
  VANDREL_STATUS_ENCODING = 6, // encoding failed
};

// The transcoder object. Its operations are in a fixed order that hosts are built against.
// Paths are zero-terminated UTF-16. Polling (GetProgress, GetStatus, IsFinished) never
// waits for a running job; the setters wait for its end.
class IVideoTranscoder {
 public:
  virtual int32_t SetOutputFile(const char16_t* path) = 0;
  virtual int32_t SetInputFile(const char16_t* path) = 0;
  virtual int32_t SetParams(const TranscoderParams* params) = 0;
  virtual int32_t GetDefaultParams(TranscoderParams* params) = 0;
  // Runs one transcode on a new worker thread and returns at once.
  virtual int32_t Start() = 0;
  // Asks a running job to stop and returns once it has closed its output.
  virtual int32_t Stop() = 0;
  // Fraction from 0.0 to 1.0 of the stream transcoded so far. Null pointers passed to
  // the operations are ignored.
  virtual int32_t GetProgress(double* progress) = 0;
  virtual int32_t GetStatus() = 0;
  // True when no job runs and every encoded frame has been written.
  virtual bool IsFinished() = 0;
  // Hosts release the object with FreeVandrel, never with delete.
  virtual ~IVideoTranscoder() = default;
};

// The 260-byte answer of GetCUDAInfo.
struct CUDAInfo {
  char name[256];  // fastest adapter, zero-terminated
  uint32_t score;
};
static_assert(sizeof(CUDAInfo) == 260);

// Stores a new transcoder at *transcoder (null when out of memory) and returns true.
// Throws AVException* when FFmpeg cannot be bound; nothing is stored then.
VANDREL_API bool CreateVandrel(IVideoTranscoder** transcoder);
// Destroys a transcoder; a running job is stopped first. Null is allowed.
VANDREL_API void FreeVandrel(IVideoTranscoder* transcoder);
// True when an H.264 encoder can be used on this machine.
VANDREL_API bool IsCUDAAvailable();
// Logs every adapter and fills `info` with the fastest one; false when there is none or
// the transcoder or `info` is null (info untouched).
VANDREL_API bool GetCUDAInfo(IVideoTranscoder* transcoder, CUDAInfo* info);
