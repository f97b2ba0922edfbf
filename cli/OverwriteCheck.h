// Whether the command may replace a file that is already at the output path: with -y it
// may; with -n, or when nobody can be asked, it refuses; otherwise it asks on the terminal
// as ffmpeg does ("File 'o.mp4' already exists. Overwrite? [y/N]").
#pragma once

#include <optional>

#include "Options.h"
#include "RunReport.h"

namespace vandrel_cli {

// nullopt when the transcode may go on, else the refusal (exit status 2). The question is
// put when standard error is a terminal; the answer is read from standard input when it
// is a terminal, else from the process's terminal (/dev/tty). Anything but an answer
// starting with y or Y, the end of the input included, is a no.
std::optional<EarlyExit> CheckOverwrite(const Options& options);

}  // namespace vandrel_cli
