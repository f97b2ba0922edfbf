// `vandrel [options] IN... -o DIR`: transcodes every input into DIR, named after the input
// with the extension of the container (--format, MP4 by default), `--jobs` of them at once
// with the CPUs divided between them; an overall progress line, a line per input as it
// ends, and a table at the end. Returns the worst exit status of the inputs (the highest:
// a signal's 128 + N above every failure, a failure above success).
#pragma once

#include "Options.h"

namespace vandrel_cli {

int RunBatchCommand(const Options& options);

}  // namespace vandrel_cli
