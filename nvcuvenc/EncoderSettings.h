// The parameters an encoder handle collects through NVSetParamValue until
// NVCreateHWEncoder opens the encoder with them.
#pragma once

#include <cstdint>

#include "binding/NvEncApi.h"

namespace nvcuvenc {

// Plain values; the meaning of each field is that of its parameter id (see README.md).
struct EncoderSettings {
  NVSize outputSize{0, 0};    // 1
  NVAspect aspect{1, 1, 1};   // 2
  int32_t fieldMode = 0;      // 3
  int32_t pInterval = 1;      // 4: B pictures + 1
  int32_t idrPeriod = 0;      // 5: 0 = the encoder's own key interval
  int32_t dynamicGop = 1;     // 6
  int32_t rateControl = 1;    // 7
  int32_t avgBitrate = 0;     // 8: 0 = quality-driven
  int32_t peakBitrate = 0;    // 9: 0 = no cap
  int32_t qpIntra = 21;       // 10
  int32_t qpInterP = 24;      // 11
  int32_t qpInterB = 28;      // 12
  NVRate frameRate{25, 1};    // 13
  int32_t deblock = 1;        // 14
  int32_t profile = 0xFF64;   // 15
  int32_t deinterlace = 0;    // 19
  NVSize inputSize{0, 0};     // 21: {0, 0} = the output size
  int32_t naluFraming = 0;    // 35
  int32_t spsPpsOption = 0;   // 36
  int32_t offloadLevel = 16;  // 38
  int32_t colourPrimaries = 2;  // 1001: unspecified
  int32_t colourTransfer = 2;   // 1002: unspecified
  int32_t colourMatrix = 2;     // 1003: unspecified
  int32_t colourRange = 0;      // 1004: unspecified
  int32_t quality = 23;                   // 1005: x264's own CRF default
  int32_t preset = NV_PRESET_VERYFAST;    // 1006: speed first, as a hardware encoder
  int32_t tune = NV_TUNE_NONE;            // 1007
  int32_t leadIn = 0;                     // 1008: pictures that only lead the stream in
  int32_t decisionCpus = 0;               // 1010: 0 = the encoder's own
  int32_t cpuBudget = 0;                  // 1011: 0 = the CPUs the process may use
};

// Validates and stores the values of the settable ids. Ids 41 and 42 are answered by the
// handle itself, not here.
class CEncoderSettings {
 public:
  // Back to the defaults above.
  void Reset() { values_ = EncoderSettings{}; }

  // Stores the value at `value` (shape given by the id); 0 when the id is known and the
  // value acceptable, else non-zero and nothing changes. `value` may be null (refused).
  int32_t Set(int32_t id, const void* value);

  // Copies the current value of a settable id to `value`; non-zero for other ids.
  int32_t Get(int32_t id, void* value) const;

  const EncoderSettings& Values() const { return values_; }

  // The size of the pictures handed to NVEncodeFrame: id 21, or the output size when
  // id 21 was never set.
  NVSize InputSize() const;

 private:
  EncoderSettings values_;
};

}  // namespace nvcuvenc
