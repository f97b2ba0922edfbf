/*
 * Reads the times of the command line and turns them into a range in microseconds. This takes two
 * steps because a count of pictures means nothing until the source's rate is known: ParseTimeSpec
 * checks the form alone, and ResolveRange converts later and compares the results. Failures come
 * back as values, nullopt for a bad form and a finished message for a bad range.
 */
#include "TimeRange.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vandrel_cli {
namespace {

constexpr double kMicroseconds = 1e6;
// Far beyond any source, and well inside what the library takes.
constexpr double kLongestSeconds = 1e12;

std::optional<double> ParseNumber(const std::string& text) {
  // A leading digit is required, which turns away "-1", ".5", "inf" and "nan". The fixed format
  // stops at an exponent, so "1e5" is refused for its unread rest.
  if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end || !(value <= kLongestSeconds)) return std::nullopt;
  return value;
}

// "H:MM:SS.mmm" or "MM:SS.mmm": the fields after the first below 60.
std::optional<double> ParseClock(const std::string& text) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1) {
    fields.push_back(text.substr(from, colon - from));
  }
  fields.push_back(text.substr(from));
  if (fields.size() > 3) return std::nullopt;
  double seconds = 0.0;
  // Each step multiplies what came before by 60: "1:02:03.250" goes 1, 62, 3723.25. The first
  // field has no limit of 60, so "90:00" is 5400 seconds. An empty field, as in "1::2", fails in
  // ParseNumber.
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool last = i + 1 == fields.size();
    if (!last && fields[i].find('.') != std::string::npos) return std::nullopt;
    const auto value = ParseNumber(fields[i]);
    if (!value || (i > 0 && *value >= 60.0)) return std::nullopt;
    seconds = seconds * 60.0 + *value;
  }
  return seconds;
}

int64_t Microseconds(double seconds) {
  // Rounded rather than cut off, since a decimal fraction may be held as slightly less than its
  // whole microsecond.
  return static_cast<int64_t>(std::llround(seconds * kMicroseconds));
}

// The time halfway before picture `n` (0 for the first), in microseconds.
int64_t BeforePicture(int64_t n, double rate) {
  // At 25 pictures per second, picture 250 begins at 10 s and the cut falls at 249.5 / 25 = 9.98
  // s, or 9980000.
  return n <= 0 ? 0 : Microseconds((static_cast<double>(n) - 0.5) / rate);
}

// The number of the first picture at or after `us`.
int64_t PictureAt(int64_t us, double rate) {
  // The small subtraction keeps a product that lands just above a whole number from being raised
  // to the next picture. At rate 25, 9980000 gives 249.5 and so 250, the picture that
  // BeforePicture cut before.
  return static_cast<int64_t>(std::ceil(static_cast<double>(us) / kMicroseconds * rate - 1e-6));
}

std::string Named(const char* option, const TimeSpec& t) {
  return std::string(option) + " " +
         (t.inPictures ? std::to_string(t.pictures) + "f" : FormatSeconds(t.seconds));
}

}  // namespace

std::optional<TimeSpec> ParseTimeSpec(const std::string& text) {
  // A lone "f" has no count and goes on to ParseClock, which refuses it.
  if (text.size() > 1 && (text.back() == 'f' || text.back() == 'F')) {
    int64_t count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [ptr, ec] = std::from_chars(text.data(), end, count);
    if (ec != std::errc() || ptr != end || count < 0 || text.front() == '+') return std::nullopt;
    return TimeSpec{true, 0.0, count};
  }
  const auto seconds = ParseClock(text);
  if (!seconds) return std::nullopt;
  return TimeSpec{false, *seconds, 0};
}

double ResolvedRange::Seconds() const {
  return endUs < 0 ? 0.0 : static_cast<double>(endUs - startUs) / kMicroseconds;
}

std::variant<ResolvedRange, std::string> ResolveRange(const RangeRequest& request,
                                                      double frameRate,
                                                      double durationSeconds) {
  const bool pictures = (request.start && request.start->inPictures) ||
                        (request.end && request.end->inPictures) ||
                        (request.duration && request.duration->inPictures);
  // Tested before BeforePicture and PictureAt divide or multiply by the rate; the negated form
  // catches NaN as well. Ranges given only in seconds pass with an unknown rate.
  if (pictures && !(frameRate > 0.0)) {
    return std::string("a time in pictures (Nf) needs the source's picture rate, which is unknown");
  }
  ResolvedRange range;
  if (request.start) {
    range.startUs = request.start->inPictures ? BeforePicture(request.start->pictures, frameRate)
                                              : Microseconds(request.start->seconds);
  }
  if (request.end) {
    range.endUs = request.end->inPictures ? BeforePicture(request.end->pictures, frameRate)
                                          : Microseconds(request.end->seconds);
  } else if (request.duration) {
    const TimeSpec& d = *request.duration;
    range.endUs = d.inPictures
                      ? BeforePicture(PictureAt(range.startUs, frameRate) + d.pictures, frameRate)
                      : range.startUs + Microseconds(d.seconds);
    // Checked here so that the next test, which reads request.end, is reached with an empty range
    // only when --end was given.
    if (range.endUs <= range.startUs) return "the range is empty: " + Named("--duration", d);
  }
  if (range.endUs >= 0 && range.endUs <= range.startUs) {
    return "the range is empty: " + Named("--end", *request.end) + " is not after " +
           (request.start ? Named("--start", *request.start) : std::string("the start"));
  }
  // Only the start is held against the source's length; an end beyond it is returned unchanged.
  if (durationSeconds > 0.0 && range.startUs >= Microseconds(durationSeconds)) {
    return "the range is empty: " + Named("--start", *request.start) +
           " is past the end of the source (" + FormatSeconds(durationSeconds) + ")";
  }
  return range;
}

std::string FormatSeconds(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

}  // namespace vandrel_cli
