// The command's output options that go through the library's host extension: --faststart,
// --fragmented, and the copying of metadata and chapters, which the command does unless
// --no-metadata or --no-chapters say otherwise (the library's own default is not to).
#pragma once

#include <optional>
#include <string>

#include <vandrel/Vandrel.h>

#include "Options.h"

namespace vandrel_cli {

// Sets the options on the transcoder for its next job. A library without the extension
// copies nothing, which is fine unless the user asked for an MP4 layout: then the line
// that explains it comes back.
std::optional<std::string> ApplyExtensionOptions(IVideoTranscoder& transcoder, const Options& o);

}  // namespace vandrel_cli
