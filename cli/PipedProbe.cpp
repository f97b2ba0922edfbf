#include "PipedProbe.h"

namespace vandrel_cli {
namespace {

// Heads of 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB: most inputs are described from the
// first, and FFmpeg's own look at a stream stops at 5 MB.
constexpr size_t kFirstHead = 64 * 1024;
constexpr size_t kLastHead = 16 * 1024 * 1024;

bool Enough(const ProbeOutcome& outcome) {
  return outcome.libraryExitCode != 0 || (outcome.source && outcome.source->width > 0);
}

}  // namespace

ProbeOutcome ProbePipedSource(PipedInput& input, const std::string& name,
                              std::optional<int32_t> requested) {
  ProbeOutcome outcome;
  for (size_t head = kFirstHead;; head *= 4) {
    if (!input.ReadHead(head)) {
      outcome.source.reset();
      outcome.error = "cannot read input " + name;
      return outcome;
    }
    outcome = ProbeSource(input.HeadPath(), requested);
    if (Enough(outcome) || input.Ended() || head >= kLastHead) break;
  }
  if (outcome.source) {
    outcome.source->durationSeconds = 0.0;
  } else if (outcome.libraryExitCode == 0) {
    outcome.error = input.HeadBytes() == 0
                        ? "input " + name + " is empty"
                        : "input " + name + " is not a video the library can read";
  }
  return outcome;
}

}  // namespace vandrel_cli
