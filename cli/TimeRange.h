// --start, --end and --duration: the part of the source to transcode. Each takes seconds
// ("90", "12.5"), a clock time ("1:02:03.250", "02:03") or a count of pictures ("250f").
// Pictures count at the video stream's average rate from the source's start: picture N
// begins N / rate seconds in, and a range given in pictures is cut halfway between two
// pictures, so that it names whole pictures whatever the rounding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vandrel_cli {

// One time of the command line.
struct TimeSpec {
  bool inPictures = false;
  double seconds = 0.0;   // when not inPictures
  int64_t pictures = 0;   // when inPictures
};

// The form only; nullopt for anything else (a sign, a unit other than f, 61 minutes).
std::optional<TimeSpec> ParseTimeSpec(const std::string& text);

struct RangeRequest {
  std::optional<TimeSpec> start;
  std::optional<TimeSpec> end;
  std::optional<TimeSpec> duration;  // never together with `end`

  bool Given() const { return start || end || duration; }
};

// The range in microseconds from the source's start, as the library's options take it;
// endUs -1 for the end of the source.
struct ResolvedRange {
  int64_t startUs = 0;
  int64_t endUs = -1;

  double Seconds() const;  // its length, 0 when open-ended
};

// The range in microseconds, or the one line that says why it is not a range: empty, past
// the end of the source (`durationSeconds`, 0 when unknown), or in pictures of a source
// whose rate (`frameRate`, pictures per second) is unknown.
std::variant<ResolvedRange, std::string> ResolveRange(const RangeRequest& request,
                                                      double frameRate,
                                                      double durationSeconds);

// "12.500 s" and the like, for the lines the command writes.
std::string FormatSeconds(double seconds);

}  // namespace vandrel_cli
