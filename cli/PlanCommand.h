// `vandrel plan IN --segments N | --segment-seconds S [--stream N]`: prints, as one JSON
// object, the ranges of IN's video that start at its key pictures, for transcoding them
// apart (`vandrel --start/--end`, on several machines) and joining the results
// (`vandrel join`).
#pragma once

#include <string>
#include <vector>

namespace vandrel_cli {

// The arguments after "plan"; returns the exit status (0, 1 FFmpeg missing, 2 a bad
// command line or an input that cannot be read).
int RunPlanCommand(const std::vector<std::string>& args);

// "12.345678": microseconds as seconds, exactly.
std::string MicrosecondsText(int64_t microseconds);

}  // namespace vandrel_cli
