/*
 * Splits a video into ranges that can be transcoded apart and prints them as one JSON object on
 * standard output. RunPlanCommand has ParsePlan fill a PlanRequest and hands it to Plan, which
 * opens the input, reads its picture index, has the ranges planned by count or by length, and
 * prints what PlanJson builds. Range bounds stay in ticks of the stream's time base until PlanJson
 * adds their microsecond forms. Refusals go to standard error with a non-zero exit status.
 */
#include "PlanCommand.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <optional>

#include "BindingFailure.h"
#include "RunReport.h"
#include "segments/OpenInput.h"
#include "segments/PictureIndex.h"
#include "segments/SegmentPlan.h"
#include "vandrel/AVException.h"

namespace vandrel_cli {
namespace {

// Exactly one of segments and seconds is set once ParsePlan has succeeded; Plan relies on this
// when it reads seconds without testing it. stream stays -1 when --stream is not given.
struct PlanRequest {
  std::string input;
  std::optional<int64_t> segments;
  std::optional<double> seconds;
  int32_t stream = -1;
};

std::optional<int64_t> ParseWhole(const std::string& text, int64_t low, int64_t high) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so ptr must have reached the end: 12x
  // parses as 12 but is refused. A number too large for int64_t is reported through ec.
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Returns an empty string on success, else the complaint for the user. An option given twice keeps
// its last value.
std::string ParsePlan(const std::vector<std::string>& args, PlanRequest* r) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool valued = arg == "--segments" || arg == "--segment-seconds" || arg == "--stream";
    // Tested once here so that args[++i] stays in bounds in each branch below.
    if (valued && i + 1 == args.size()) return arg + " needs a value";
    if (arg == "--segments") {
      r->segments = ParseWhole(args[++i], 1, 100000);
      if (!r->segments) return "--segments takes a whole number from 1 to 100000";
    } else if (arg == "--segment-seconds") {
      double value = 0.0;
      const std::string& text = args[++i];
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The negated comparison also refuses NaN, which from_chars accepts as text and which would
      // pass a plain value < 0.001 test.
      if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= 0.001) ||
          !std::isfinite(value)) {
        return "--segment-seconds takes a number of seconds from 0.001";
      }
      r->seconds = value;
    } else if (arg == "--stream") {
      const auto stream = ParseWhole(args[++i], 0, 4096);
      if (!stream) return "--stream takes a container index from 0";
      r->stream = static_cast<int32_t>(*stream);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg + " for plan";
    } else if (!r->input.empty()) {
      return "plan takes one INPUT";
    } else {
      r->input = arg;
    }
  }
  if (r->input.empty()) return "plan needs an INPUT";
  if (r->segments.has_value() == r->seconds.has_value()) {
    return "plan needs either --segments N or --segment-seconds S";
  }
  return {};
}

std::string PlanJson(const PlanRequest& r, const CPictureIndex& index,
                     const std::vector<SegmentRange>& ranges) {
  const AVRational base = index.TimeBase();
  std::string json = "{\"input\":" + JsonString(r.input) +
                     ",\"stream\":" + std::to_string(index.StreamIndex()) +
                     ",\"time_base\":\"" + std::to_string(base.num) + "/" +
                     std::to_string(base.den) + "\",\"first_pts\":" +
                     std::to_string(index.First()) + ",\"pictures\":" +
                     std::to_string(index.Pictures().size()) + ",\"duration\":" +
                     MicrosecondsText(index.MicrosecondsAt(index.End())) +
                     ",\"ranges\":[";
  for (size_t k = 0; k < ranges.size(); ++k) {
    const SegmentRange& range = ranges[k];
    const int64_t start = index.MicrosecondsAt(range.start);
    const int64_t end = index.MicrosecondsAt(range.end);
    // Each bound is written three ways: seconds as quoted text with six decimals, whole
    // microseconds, and the planned ticks of time_base, which have gone through no conversion.
    json += std::string(k ? "," : "") + "{\"index\":" + std::to_string(k) +
            ",\"start\":\"" + MicrosecondsText(start) + "\",\"end\":\"" + MicrosecondsText(end) +
            "\",\"start_us\":" + std::to_string(start) + ",\"end_us\":" + std::to_string(end) +
            ",\"start_pts\":" + std::to_string(range.start) + ",\"end_pts\":" +
            std::to_string(range.end) + ",\"pictures\":" + std::to_string(range.pictures) + "}";
  }
  return json + "]}";
}

int Plan(const PlanRequest& r) {
  std::string why;
  InputContextPtr input = OpenInput(r.input, &why);
  CPictureIndex index;
  if (!input || !index.Read(*input, r.stream, &why)) {
    // The reason is fitted into a sentence: one that starts with "cannot" follows "it" directly,
    // any other gets "has" in front.
    std::fprintf(stderr, "vandrel: cannot plan %s: it %s\n", r.input.c_str(),
                 why.rfind("cannot", 0) == 0 ? why.c_str() : ("has " + why).c_str());
    return 2;
  }
  if (index.StepsBack()) {
    // A time after the step may name a picture before it too: ranges of time would pick
    // pictures from both sides of it.
    std::fprintf(stderr,
                 "vandrel: cannot plan %s: its clock steps back, from %s s to %s s of the "
                 "source, so its times do not name one picture each\n",
                 r.input.c_str(), MicrosecondsText(index.MicrosecondsAt(index.StepFrom())).c_str(),
                 MicrosecondsText(index.MicrosecondsAt(index.StepTo())).c_str());
    return 2;
  }
  const AVRational base = index.TimeBase();
  std::vector<SegmentRange> ranges;
  if (r.segments) {
    ranges = PlanByCount(index.Pictures(), index.End(), *r.segments);
  } else {
    // Seconds become ticks as seconds * den / num: 2.5 s at 1/90000 gives 225000. With a coarse
    // base a short length can round to 0 (0.001 s at 1/25 is 0.025 ticks), hence the minimum of
    // one tick below.
    const double ticks = *r.seconds * base.den / base.num;
    ranges = PlanByLength(index.Pictures(), index.End(),
                          std::max<int64_t>(1, static_cast<int64_t>(std::llround(ticks))));
  }
  std::printf("%s\n", PlanJson(r, index, ranges).c_str());
  return 0;
}

}  // namespace

std::string MicrosecondsText(int64_t microseconds) {
  char text[48];
  const char* sign = microseconds < 0 ? "-" : "";
  // Negated as unsigned because the lowest int64_t has no positive counterpart. The sign is kept
  // apart since the whole part may be 0: -500000 prints as -0.500000.
  const uint64_t magnitude = microseconds < 0 ? 0 - static_cast<uint64_t>(microseconds)
                                              : static_cast<uint64_t>(microseconds);
  std::snprintf(text, sizeof text, "%s%" PRIu64 ".%06" PRIu64, sign, magnitude / 1000000,
                magnitude % 1000000);
  return text;
}

int RunPlanCommand(const std::vector<std::string>& args) {
  PlanRequest request;
  if (const std::string error = ParsePlan(args, &request); !error.empty()) {
    std::fprintf(stderr, "vandrel: %s (see vandrel --help)\n", error.c_str());
    return 2;
  }
  try {
    return Plan(request);
  } catch (AVException* e) {
    std::fprintf(stderr, "vandrel: %s\n",
                 BindingFailureLine(e->functionName, e->modulePath).c_str());
    // The exception arrives as a pointer that this handler must free, after the message has been
    // built from its fields.
    delete e;
    return 1;
  }
}

}  // namespace vandrel_cli
