// Picture geometry of a transcode: the output size, the borders and the aspect factors
// that the command hands to the library.
//
// The library scales the bordered source picture to the output size and marks the output
// with the source's pixel aspect times (aspectX / aspectY). The command chooses the factors
// so that the output shows the intended display aspect: by default the source's (borders
// included), with --aspect the user's, with --pad-to the box's (square pixels). Sizes are
// the ones asked for, made even; with --round16 the nearest multiples of 16, as hosts of
// the library get them without its exact-size option.
#pragma once

#include <cstdint>

#include "Options.h"
#include "SourceProbe.h"

namespace vandrel_cli {

struct Geometry {
  Size output;          // even; multiples of 16 with --round16
  Pads pads;            // in source pixels
  Ratio aspectFactor;   // TranscoderParams aspectX, aspectY
  Ratio displayAspect;  // width : height as the output is shown (reduced)
};

// The library's rounding of a size to a multiple of 16: to the nearest one, halfway down.
int32_t RoundToMacroblock(int32_t value);
// The library's rule for an exact size: 4:2:0 pictures are even, so an odd side goes down
// by one (the nearest even number, halfway down as above).
int32_t RoundToEven(int32_t value);

// Borders in source pixels that fit the source, at its display aspect, inside `box`,
// centred; each border is even so that subsampled chroma stays aligned.
Pads LetterboxPads(const SourceInfo& source, Size box);

// `source` is null when the input could not be probed: the user's values or the library's
// defaults are used unchanged then.
Geometry ComputeGeometry(const Options& options, const SourceInfo* source);

}  // namespace vandrel_cli
