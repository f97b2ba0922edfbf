// `vandrel join SEG... -o OUT --audio-from IN [options]`: joins segments transcoded apart
// from ranges of IN (see `vandrel plan`) into OUT without re-encoding them, with IN's sound.
// The options: --plan PLAN (the plan's JSON, when the segments' own times start at 0),
// --stream N (IN's video stream), --format, --audio, --audio-streams, --audio-bitrate,
// --no-metadata, -y, -n, -q, --json, spelt and meaning as for a transcode.
#pragma once

#include <string>
#include <vector>

namespace vandrel_cli {

// The arguments after "join"; returns the exit status (0; 1 FFmpeg missing; 2 a bad
// command line, a source or segment that cannot be read or does not fit; 3 the output
// cannot be written; 6 writing failed).
int RunJoinCommand(const std::vector<std::string>& args);

// The range starts, in microseconds, that a plan's JSON lists ("start_us"), in order.
std::vector<int64_t> PlanStarts(const std::string& json);

}  // namespace vandrel_cli
