/*
 * Checks encoder parameters by id and keeps them. Set and Get first look the id up in a table of
 * integer rules, then fall to a switch for the structures and the profile. Values cross as untyped
 * pointers, so the id alone decides how many bytes are read or written. A refused value returns -1
 * and leaves the stored one as it was.
 */
#include "EncoderSettings.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace nvcuvenc {
namespace {

// Largest picture side accepted; H.264 level limits end far below it anyway.
constexpr int32_t kMaxSide = 16384;
// x264 and NVENC take at most 16 B pictures between references.
constexpr int32_t kMaxPInterval = 17;

// Both limits are inclusive: 16384x16384 passes, 16385x1080 does not. Odd sides are not refused
// here.
bool ValidSize(const NVSize& size) {
  return size.width > 0 && size.height > 0 && size.width <= kMaxSide && size.height <= kMaxSide;
}

// Levels are written as ten times their number, so 41 is level 4.1; 9 is level 1b.
bool ValidLevel(int32_t level) {
  switch (level) {
    case 9: case 10: case 11: case 12: case 13: case 20: case 21: case 22: case 30:
    case 31: case 32: case 40: case 41: case 42: case 50: case 51: case 52:
      return true;
    default:
      return false;
  }
}

// The low byte is the profile (66 Baseline, 77 Main, 100 High) and the next byte the level. 0x2964
// splits into 0x64 = 100 and 0x29 = 41, High at level 4.1. A level byte of 0xFF passes without a
// look at the list.
bool ValidProfile(int32_t value) {
  const int32_t profileIdc = value & 0xFF;
  const int32_t level = (value >> 8) & 0xFF;
  // Refuses set bits above the two bytes, which also rules out every negative value.
  if ((value & ~0xFFFF) != 0) return false;
  if (profileIdc != 66 && profileIdc != 77 && profileIdc != 100) return false;
  return level == 0xFF || ValidLevel(level);
}

// Copies the bytes because the caller's pointer need not be aligned for T; T must be trivially
// copyable.
template <typename T>
T Read(const void* value) {
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

// Integer ids with the closed range of values they accept.
struct IntRule {
  int32_t id;
  // A pointer to member lets Set and Get reach the right field through the same table.
  int32_t EncoderSettings::*field;
  int32_t min;
  int32_t max;
};

// Each id may stand here once, as the search stops at the first match. A range of 0 to 0 accepts
// only zero. An id listed here never reaches the switches in Set and Get.
constexpr IntRule kIntRules[] = {
    {NVVE_FIELD_ENC_MODE, &EncoderSettings::fieldMode, 0, 0},
    {NVVE_P_INTERVAL, &EncoderSettings::pInterval, 1, kMaxPInterval},
    {NVVE_IDR_PERIOD, &EncoderSettings::idrPeriod, 0, 1 << 20},
    {NVVE_DYNAMIC_GOP, &EncoderSettings::dynamicGop, 0, 1},
    {NVVE_RC_TYPE, &EncoderSettings::rateControl, 1, 3},
    {NVVE_AVG_BITRATE, &EncoderSettings::avgBitrate, 0, INT32_MAX},
    {NVVE_PEAK_BITRATE, &EncoderSettings::peakBitrate, 0, INT32_MAX},
    {NVVE_QP_LEVEL_INTRA, &EncoderSettings::qpIntra, 0, 51},
    {NVVE_QP_LEVEL_INTER_P, &EncoderSettings::qpInterP, 0, 51},
    {NVVE_QP_LEVEL_INTER_B, &EncoderSettings::qpInterB, 0, 51},
    {NVVE_DEBLOCK_MODE, &EncoderSettings::deblock, 0, INT32_MAX},
    {NVVE_SET_DEINTERLACE, &EncoderSettings::deinterlace, 0, 1},
    {NVVE_DISABLE_SPS_PPS, &EncoderSettings::naluFraming, 0, 0},
    {NVVE_SPS_PPS_OPTION, &EncoderSettings::spsPpsOption, 0, 1},
    {NVVE_GPU_OFFLOAD_LEVEL, &EncoderSettings::offloadLevel, -1, 16},
    // The codes H.264's VUI can carry; FFmpeg's enums follow the standard's numbering.
    {NVVE_COLOUR_PRIMARIES, &EncoderSettings::colourPrimaries, 1, AVCOL_PRI_EBU3213},
    {NVVE_COLOUR_TRANSFER, &EncoderSettings::colourTransfer, 1, AVCOL_TRC_ARIB_STD_B67},
    {NVVE_COLOUR_MATRIX, &EncoderSettings::colourMatrix, 0, AVCOL_SPC_ICTCP},
    {NVVE_COLOUR_RANGE, &EncoderSettings::colourRange, 0, AVCOL_RANGE_JPEG},
    {NVVE_QUALITY, &EncoderSettings::quality, 0, 51},
    {NVVE_PRESET, &EncoderSettings::preset, NV_PRESET_ULTRAFAST, NV_PRESET_VERYSLOW},
    {NVVE_TUNE, &EncoderSettings::tune, NV_TUNE_NONE, NV_TUNE_ZEROLATENCY},
    {NVVE_LEAD_IN, &EncoderSettings::leadIn, 0, NV_MAX_LEAD_IN},
    {NVVE_DECISION_CPUS, &EncoderSettings::decisionCpus, 0, 4096},
    {NVVE_CPU_BUDGET, &EncoderSettings::cpuBudget, 0, 4096},
};

// Null means only that the id is no plain integer; the switches then decide whether it is known.
const IntRule* FindIntRule(int32_t id) {
  for (const IntRule& rule : kIntRules) {
    if (rule.id == id) return &rule;
  }
  return nullptr;
}

}  // namespace

int32_t CEncoderSettings::Set(int32_t id, const void* value) {
  if (value == nullptr) return -1;
  if (const IntRule* rule = FindIntRule(id)) {
    // The caller must supply four readable bytes. A value outside the range is refused, not
    // clamped: a quantiser of 52 returns -1 and the old one stays.
    const int32_t v = Read<int32_t>(value);
    // Rate control knows 1 (variable) and 3 (variable with minimum quantisers) only.
    if (v < rule->min || v > rule->max || (id == NVVE_RC_TYPE && v == 2)) return -1;
    values_.*(rule->field) = v;
    return 0;
  }
  switch (id) {
    case NVVE_OUT_SIZE:
    case NVVE_IN_SIZE: {
      const auto size = Read<NVSize>(value);
      if (!ValidSize(size)) return -1;
      (id == NVVE_OUT_SIZE ? values_.outputSize : values_.inputSize) = size;
      return 0;
    }
    case NVVE_ASPECT_RATIO: {
      const auto aspect = Read<NVAspect>(value);
      // The third member must be exactly 1: {4, 3, 1} is taken, {4, 3, 0} is refused.
      if (aspect.x <= 0 || aspect.y <= 0 || aspect.one != 1) return -1;
      values_.aspect = aspect;
      return 0;
    }
    case NVVE_FRAME_RATE: {
      const auto rate = Read<NVRate>(value);
      // Kept as a fraction and not reduced, so 30000/1001 stays exact. A positive den also keeps
      // later divisions by it defined.
      if (rate.num <= 0 || rate.den <= 0) return -1;
      values_.frameRate = rate;
      return 0;
    }
    case NVVE_PROFILE_LEVEL: {
      const auto profile = Read<int32_t>(value);
      if (!ValidProfile(profile)) return -1;
      values_.profile = profile;
      return 0;
    }
    default:
      return -1;
  }
}

// The buffer must hold the id's whole type: four bytes for an integer or the profile, the full
// structure otherwise. On -1 nothing is written to it.
int32_t CEncoderSettings::Get(int32_t id, void* value) const {
  if (value == nullptr) return -1;
  if (const IntRule* rule = FindIntRule(id)) {
    std::memcpy(value, &(values_.*(rule->field)), sizeof(int32_t));
    return 0;
  }
  switch (id) {
    case NVVE_OUT_SIZE:
      std::memcpy(value, &values_.outputSize, sizeof(NVSize));
      return 0;
    case NVVE_IN_SIZE:
      // Gives the stored size as it is, without the fallback that InputSize applies.
      std::memcpy(value, &values_.inputSize, sizeof(NVSize));
      return 0;
    case NVVE_ASPECT_RATIO:
      std::memcpy(value, &values_.aspect, sizeof(NVAspect));
      return 0;
    case NVVE_FRAME_RATE:
      std::memcpy(value, &values_.frameRate, sizeof(NVRate));
      return 0;
    case NVVE_PROFILE_LEVEL:
      std::memcpy(value, &values_.profile, sizeof(int32_t));
      return 0;
    default:
      return -1;
  }
}

NVSize CEncoderSettings::InputSize() const {
  // Width alone decides, since Set stores no size with only one positive side. With an input width
  // of 0 and an output of 1280x720, the input counts as 1280x720, so no scaling is asked for.
  if (values_.inputSize.width > 0) return values_.inputSize;
  return values_.outputSize;
}

}  // namespace nvcuvenc
