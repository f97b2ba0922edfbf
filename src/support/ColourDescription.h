// How a stream's samples are to be read as colours, in FFmpeg's codes: the colour
// primaries, the transfer characteristics, the matrix coefficients and the range. A source
// that says nothing keeps saying nothing: "unspecified" is carried as such, never guessed.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct ColourDescription {
  int32_t primaries = AVCOL_PRI_UNSPECIFIED;  // AVColorPrimaries
  int32_t transfer = AVCOL_TRC_UNSPECIFIED;   // AVColorTransferCharacteristic
  int32_t matrix = AVCOL_SPC_UNSPECIFIED;     // AVColorSpace
  int32_t range = AVCOL_RANGE_UNSPECIFIED;    // AVColorRange
  bool operator==(const ColourDescription&) const = default;
};
