// The encoder library's interface (libnvcuvenc.so.1): functions, records, parameter ids
// and callbacks. Shared by the library itself, its test double and the code that calls it.
// Results are signed 32-bit; 0 is success unless said otherwise.
#pragma once

#include <cstdint>

extern "C" {

using NVEncoder = void*;

// Surface layouts of the pictures handed to NVEncodeFrame.
enum NVSurfaceFormat : int32_t {
  NV_SURFACE_UYVY = 0,
  NV_SURFACE_YUY2 = 1,
  NV_SURFACE_NV12 = 3,
  NV_SURFACE_IYUV = 4,
};

inline constexpr int32_t NV_CODEC_H264 = 4;

// Parameter ids of NVSetParamValue / NVGetParamValue, with the shape of their values.
enum NVParamId : int32_t {
  NVVE_OUT_SIZE = 1,           // NVSize {width, height}
  NVVE_ASPECT_RATIO = 2,       // NVAspect {x, y, 1}
  NVVE_FIELD_ENC_MODE = 3,     // int32 0
  NVVE_P_INTERVAL = 4,         // int32: B pictures + 1
  NVVE_IDR_PERIOD = 5,         // int32
  NVVE_DYNAMIC_GOP = 6,        // int32
  NVVE_RC_TYPE = 7,            // int32: 3, else 1
  NVVE_AVG_BITRATE = 8,        // int32 bits per second
  NVVE_PEAK_BITRATE = 9,       // int32 bits per second
  NVVE_QP_LEVEL_INTRA = 10,    // int32
  NVVE_QP_LEVEL_INTER_P = 11,  // int32
  NVVE_QP_LEVEL_INTER_B = 12,  // int32
  NVVE_FRAME_RATE = 13,        // NVRate {num, den}
  NVVE_DEBLOCK_MODE = 14,      // int32
  NVVE_PROFILE_LEVEL = 15,     // int32: 0xFF42, 0xFF4D, 0xFF64 (low byte: profile_idc)
  NVVE_SET_DEINTERLACE = 19,   // int32 0 or 1
  NVVE_IN_SIZE = 21,           // NVSize {width, height}
  NVVE_DISABLE_SPS_PPS = 35,   // int32: NALU framing type, 0 = start codes
  NVVE_SPS_PPS_OPTION = 36,    // int32: 1 with global headers, else 0
  NVVE_GPU_OFFLOAD_LEVEL = 38, // int32: 16, else -1
  NVVE_GET_GPU_COUNT = 41,     // read: int32
  NVVE_GET_GPU_ATTRIBUTES = 42, // read: GpuAttributes
  // Ids of our own, far above the interface's: the colour description the stream's VUI
  // carries, in FFmpeg's codes (AVColorPrimaries, AVColorTransferCharacteristic,
  // AVColorSpace, AVColorRange). The defaults 2, 2, 2 and 0 say "unspecified".
  NVVE_COLOUR_PRIMARIES = 1001, // int32
  NVVE_COLOUR_TRANSFER = 1002,  // int32
  NVVE_COLOUR_MATRIX = 1003,    // int32
  NVVE_COLOUR_RANGE = 1004,     // int32
  // Also our own: how hard the encoder works and what it aims at. Quality is x264's CRF
  // scale (0 best .. 51), used when the average bit rate is 0. x264 codes 0 losslessly, in
  // the High 4:4:4 Predictive profile whatever id 15 says.
  NVVE_QUALITY = 1005,          // int32 0 .. 51
  NVVE_PRESET = 1006,           // int32 NVPreset
  NVVE_TUNE = 1007,             // int32 NVTune
  // Also our own: how many of the first pictures given to NVEncodeFrame after
  // NVCreateHWEncoder only lead the stream in (0 .. NV_MAX_LEAD_IN, default 0). They are
  // the pictures before the stream's first one, handed over so that what the picture
  // preparation carries from picture to picture (the comb detector, the deinterlacer) is at
  // the first picture as it would be in the middle of a longer stream. They are neither
  // encoded nor numbered, and no callback runs for them. A picture with the last flag is
  // never one of them.
  NVVE_LEAD_IN = 1008,          // int32
  // Also our own, read only: 1 when NVEncodeFrame takes lent pictures (NV_ENCODE_LEND_PICTURE).
  // A library without it refuses the id, and its callers copy as before.
  NVVE_LENDS_PICTURES = 1009,   // read: int32
  // Also our own: the CPUs whose encoder the picture-type decisions are those of (x264
  // splits its lookahead in slices by its thread count, and the split moves its scene cuts
  // and B pictures). 0: the encoder's own CPUs. An encoder of one segment, on a share of the
  // CPUs, then decides as one encoder of the whole source would.
  NVVE_DECISION_CPUS = 1010,    // int32 0 .. 4096
  // The CPUs the encoder sizes its threads from, 1 .. 4096, instead of those the process
  // may use (0, the default): one encoder of several working side by side on its share.
  NVVE_CPU_BUDGET = 1011,       // int32 0 .. 4096
};

inline constexpr int32_t NV_MAX_LEAD_IN = 16;

// Values of NVVE_PRESET: x264's presets, slowest last.
enum NVPreset : int32_t {
  NV_PRESET_ULTRAFAST = 0,
  NV_PRESET_SUPERFAST = 1,
  NV_PRESET_VERYFAST = 2,
  NV_PRESET_FASTER = 3,
  NV_PRESET_FAST = 4,
  NV_PRESET_MEDIUM = 5,
  NV_PRESET_SLOW = 6,
  NV_PRESET_SLOWER = 7,
  NV_PRESET_VERYSLOW = 8,
};

// Values of NVVE_TUNE: none, or one of x264's tunings.
enum NVTune : int32_t {
  NV_TUNE_NONE = 0,
  NV_TUNE_FILM = 1,
  NV_TUNE_ANIMATION = 2,
  NV_TUNE_GRAIN = 3,
  NV_TUNE_STILLIMAGE = 4,
  NV_TUNE_FASTDECODE = 5,
  NV_TUNE_ZEROLATENCY = 6,
};

struct NVSize {
  int32_t width;
  int32_t height;
};

struct NVRate {
  int32_t num;
  int32_t den;
};

struct NVAspect {
  int32_t x;
  int32_t y;
  int32_t one;
};

// What parameter 42 fills for the adapter whose ordinal the caller set.
struct GpuAttributes {
  int32_t ordinal;
  char name[256];
  uint32_t totalMemory;
  int32_t smMajor;
  int32_t smMinor;
  int32_t clockRate;  // kHz
  int32_t multiprocessorCount;
  int32_t reserved;
};
static_assert(sizeof(GpuAttributes) == 284);

// One picture for NVEncodeFrame. The picture's address is a full pointer on this
// platform, so the record is 48 bytes rather than ten 32-bit fields.
struct EncodeFrameParams {
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t surfaceFormat;
  int32_t pictureStructure;  // 3: frame
  int32_t topFieldFirst;     // 1 for YUY2 surfaces
  int32_t repeatFirstField;  // 0
  int32_t chromaInterleaved; // 1 for NV12 surfaces
  int32_t lastFrame;         // 1 on the final picture: the library delivers every held frame
  const uint8_t* picture;
};

// Flags of NVEncodeFrame, our own (the interface's callers pass 0).
enum NVEncodeFlags : uint32_t {
  // The picture's bytes are lent, not copied: the library reads them where they are and
  // gives them back through the NVPictureReturn record passed as the call's last argument.
  // From the call until OnReturnPicture the caller must neither write nor free them; they
  // must stay readable for 64 bytes past the picture's end (vector code reads in blocks).
  // Every lent picture comes back exactly once, also one that is refused (then within the
  // call), and every one has come back when the call with the last flag, NVDestroyEncoder
  // or the next NVCreateHWEncoder returns. OnReturnPicture may run on any thread, during
  // NVEncodeFrame or on one of the library's; it must not call into the library.
  NV_ENCODE_LEND_PICTURE = 1,
};

using NVReturnPictureCallback = void (*)(const uint8_t* picture, void* user);

// How a lent picture comes back: `OnReturnPicture(params->picture, user)`. The record itself
// is read during the call only.
struct NVPictureReturn {
  NVReturnPictureCallback OnReturnPicture;
  void* user;
};

struct FrameInfo {
  int32_t frameNumber;  // counts submitted pictures from 0 since NVCreateHWEncoder
  int32_t pictureType;  // 1 key (IDR/I), 2 P, 3 B
};

// The callbacks, per frame in the order begin, acquire, release, end. They may run inside
// NVEncodeFrame or on a thread of the library. `user` is the pointer given to NVRegisterCB.
using NVAcquireBitstreamCallback = unsigned char* (*)(int32_t* capacity, void* user);
using NVReleaseBitstreamCallback = void (*)(int32_t byteCount, unsigned char* data, void* user);
using NVBeginFrameCallback = void (*)(const FrameInfo* info, void* user);
using NVEndFrameCallback = void (*)(const FrameInfo* info, void* user);

struct EncoderCallbacks {
  NVAcquireBitstreamCallback OnAcquireBitstream;
  NVReleaseBitstreamCallback OnReleaseBitstream;
  NVBeginFrameCallback OnBeginFrame;
  NVEndFrameCallback OnEndFrame;
};

// The functions, in the order the library's users meet them.
#define VANDREL_NVENC_FUNCTIONS(X)                                                     \
  X(int32_t, NVGetHWEncodeCaps, (void))                                                \
  X(int32_t, NVCreateEncoder, (NVEncoder* encoder))                                    \
  X(int32_t, NVSetCodec, (NVEncoder encoder, int32_t codec))                           \
  X(int32_t, NVSetDefaultParam, (NVEncoder encoder))                                   \
  X(int32_t, NVSetParamValue, (NVEncoder encoder, int32_t id, void* value))            \
  X(int32_t, NVGetParamValue, (NVEncoder encoder, int32_t id, void* value))            \
  X(void, NVRegisterCB, (NVEncoder encoder, EncoderCallbacks callbacks, void* user))   \
  X(int32_t, NVCreateHWEncoder, (NVEncoder encoder))                                   \
  X(int32_t, NVGetSPSPPS,                                                              \
    (NVEncoder encoder, unsigned char* buffer, int32_t size, int32_t* used))           \
  X(int32_t, NVEncodeFrame,                                                            \
    (NVEncoder encoder, EncodeFrameParams* params, uint32_t flags, void* pictureReturn))\
  X(int32_t, NVDestroyEncoder, (NVEncoder encoder))

#define VANDREL_NVENC_DECLARE(result, name, params) result name params;
VANDREL_NVENC_FUNCTIONS(VANDREL_NVENC_DECLARE)
#undef VANDREL_NVENC_DECLARE

}  // extern "C"

inline constexpr const char kNvEncLibrary[] = "libnvcuvenc.so.1";
