// The command's look at an input that can be read only once: the source is described from
// the first bytes of the input, kept by PipedInput for the transcode, read in growing steps
// until the description names a video stream with a picture size or the input ends.
#pragma once

#include <optional>

#include "PipedInput.h"
#include "SourceProbe.h"

namespace vandrel_cli {

// As ProbeSource, for `input` before its feeder starts; `name` names it in messages. The
// length is left unknown (0): a head says nothing sure about it, and the progress of such
// an input is told by the bytes read.
ProbeOutcome ProbePipedSource(PipedInput& input, const std::string& name,
                              std::optional<int32_t> requested);

}  // namespace vandrel_cli
