// Picture geometry of a transcode: the output size, the borders and the aspect factors
// that the command hands to the library.
//
// The library scales the bordered source picture to the output size and marks the output
// with the source's pixel aspect times (aspectX / aspectY). The command chooses the factors
// so that the output shows the intended display aspect: by default the source's (borders
// included), with --aspect the user's, with --pad-to the box's (square pixels).
#pragma once

#include <cstdint>

#include "Options.h"
#include "SourceProbe.h"

namespace vandrel_cli {

struct Geometry {
  Size output;          // multiples of 16, as the library encodes them
  Pads pads;            // in source pixels
  Ratio aspectFactor;   // TranscoderParams aspectX, aspectY
  Ratio displayAspect;  // width : height as the output is shown (reduced)
};

// The library's rounding of a size to a multiple of 16: to the nearest one, halfway down.
int32_t RoundToMacroblock(int32_t value);

// Borders in source pixels that fit the source, at its display aspect, inside `box`,
// centred; each border is even so that subsampled chroma stays aligned.
Pads LetterboxPads(const SourceInfo& source, Size box);

// `source` is null when the input could not be probed: the user's values or the library's
// defaults are used unchanged then.
Geometry ComputeGeometry(const Options& options, const SourceInfo* source);

}  // namespace vandrel_cli
