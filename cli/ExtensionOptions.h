// The command's options that go through the library's host extension: --faststart,
// --fragmented, the copying of metadata and chapters, which the command does unless
// --no-metadata or --no-chapters say otherwise (the library's own default is not to),
// --quality, --preset, --tune and --qpmin, --audio, --audio-streams and --audio-bitrate,
// the exact picture size unless --round16, and the range that --start, --end and
// --duration resolve to.
#pragma once

#include <optional>
#include <string>

#include <vandrel/Vandrel.h>

#include "Options.h"

namespace vandrel_cli {

struct ExtensionProblem {
  bool badValue = false;  // the library refused a value the user gave: a usage error
  std::string message;    // one line
};

// Sets the options on the transcoder for its next job. A library without the extension
// copies nothing, which is fine unless the user asked for an MP4 layout or for quality or
// preset: then the line that explains it comes back.
std::optional<ExtensionProblem> ApplyExtensionOptions(IVideoTranscoder& transcoder,
                                                      const Options& o);

// ApplyExtensionOptions on a transcoder of its own, so that a value the library refuses
// is reported before any file is touched.
std::optional<ExtensionProblem> CheckExtensionOptions(const Options& o);

}  // namespace vandrel_cli
