// `vandrel [options] INPUT OUTPUT`: checks the files, chooses the defaults from the input,
// runs the transcode with progress and reports the result. Returns the exit status.
#pragma once

#include <vandrel/Vandrel.h>

#include "Geometry.h"
#include "Options.h"
#include "SourceProbe.h"

namespace vandrel_cli {

int RunTranscodeCommand(const Options& options);

// The record handed to SetParams: the library's defaults with the user's choices and the
// defaults chosen from the input (`source` may be null) laid over them.
TranscoderParams BuildParams(const TranscoderParams& defaults, const Options& options,
                             const SourceInfo* source, const Geometry& geometry);

}  // namespace vandrel_cli
