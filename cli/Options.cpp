/*
 * Turns the argument list into an Options record or a single error message. ParseOptions walks the
 * arguments once: ApplyOption tries the flags first, then looks the name up in a table of
 * handlers, which parse the text and store the result through small parsers that return nullopt
 * for bad input. The first mistake ends the walk. Rules that involve several options or the number
 * of file names wait for CheckCombination, which runs after a walk without errors, and the file
 * names are stored last. Apart from the handler table, built once, no state outlives a call.
 */
#include "Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

namespace vandrel_cli {
namespace {

// This limit and the next are repeated as plain numbers in the expected-value texts of
// ValueOptions, so a change here needs one there.
constexpr int32_t kMaxDimension = 8192;
constexpr int32_t kMaxPad = 4096;
constexpr const char* kTimeForms = "seconds, HH:MM:SS.mmm or a number of pictures such as 250f";

// Accepts a whole decimal number from low to high, both included. from_chars skips no blanks and
// takes no plus sign, and the ptr != end test refuses leftovers: "12" passes, while " 12", "+12"
// and "12px" give nullopt, as does a number too large for int32_t.
std::optional<int32_t> ParseInt(const std::string& text, int32_t low, int32_t high) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Splits "AxB", "A,B,C,D" and the like into exactly `count` pieces.
std::optional<std::vector<std::string>> Split(const std::string& text, char separator,
                                              size_t count) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    // For the last piece `at` is npos, and npos - start is still a huge length, which substr cuts
    // to the end of the text.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Empty pieces count: "1,,2,3" makes four and passes this test, and ParseInt then refuses the
  // empty one.
  if (parts.size() != count) return std::nullopt;
  return parts;
}

std::optional<Size> ParseSize(const std::string& text) {
  std::string lowered = text;
  // Split knows one separator, so 1920X1080 is first made the same as 1920x1080.
  std::replace(lowered.begin(), lowered.end(), 'X', 'x');
  const auto parts = Split(lowered, 'x', 2);
  if (!parts) return std::nullopt;
  const auto w = ParseInt((*parts)[0], 16, kMaxDimension);
  const auto h = ParseInt((*parts)[1], 16, kMaxDimension);
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

std::optional<Pads> ParsePads(const std::string& text) {
  const auto parts = Split(text, ',', 4);
  if (!parts) return std::nullopt;
  int32_t values[4];
  for (size_t i = 0; i < 4; ++i) {
    const auto v = ParseInt((*parts)[i], 0, kMaxPad);
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  // The values fill Pads in the order of its fields, top, bottom, left, right: "0,0,240,240" adds
  // borders at the two sides. Reordering the fields would silently change what --pad means.
  return Pads{values[0], values[1], values[2], values[3]};
}

std::optional<Ratio> ParseRatio(const std::string& text) {
  // A slash anywhere makes it the separator, so 16/9 and 16:9 both give {16, 9}, and the mixture
  // 4/3:1 fails in ParseInt on "3:1". The ratio is not reduced, and the lower limit of 1 keeps a
  // zero out of the denominator.
  const char separator = text.find('/') != std::string::npos ? '/' : ':';
  const auto parts = Split(text, separator, 2);
  if (!parts) return std::nullopt;
  const auto x = ParseInt((*parts)[0], 1, 100000);
  const auto y = ParseInt((*parts)[1], 1, 100000);
  if (!x || !y) return std::nullopt;
  return Ratio{*x, *y};
}

// Returns the position of the text in `names`, so the order of the caller's list fixes the codes:
// for --profile, baseline is 0, main 1 and high 2. The comparison is exact, including case.
std::optional<int32_t> ParseChoice(const std::string& text,
                                   const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

std::optional<int32_t> ParseFormat(const std::string& text) {
  // A second spelling of matroska, which has position 1 in the list below. These codes must agree
  // with those of ContainerForPath.
  if (text == "mkv") return 1;
  return ParseChoice(text, {"mp4", "matroska", "flv"});
}

std::optional<int32_t> ParseDeblock(const std::string& text) {
  if (text == "off") return 0;
  if (text == "on") return 1;
  return ParseInt(text, 0, 2);
}

// Stores the parsed value, or says what the option expects.
template <typename T>
std::string Store(std::optional<T>& target, std::optional<T> parsed, const std::string& name,
                  const std::string& text, const char* expected) {
  // On failure the target keeps what it held. On success an earlier value is replaced, so the last
  // of a repeated option counts.
  if (!parsed) return "invalid value '" + text + "' for " + name + " (expected " + expected + ")";
  target = parsed;
  return {};
}

using ValueHandler = std::function<std::string(Options&, const std::string& name,
                                               const std::string& value)>;

// Maps each option that takes a value to its handler, which returns an empty string on success or
// else the message for the user. The table is built on the first call and reused afterwards.
const std::vector<std::pair<std::string, ValueHandler>>& ValueOptions() {
  static const std::vector<std::pair<std::string, ValueHandler>> table = {
      {"--format", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.container, ParseFormat(v), n, v, "mp4, mkv, matroska or flv");
       }},
      {"--profile", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.profile, ParseChoice(v, {"baseline", "main", "high"}), n, v,
                      "baseline, main or high");
       }},
      {"--size", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.size, ParseSize(v), n, v, "WxH, each from 16 to 8192");
       }},
      {"--pad-to", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.padTo, ParseSize(v), n, v, "WxH, each from 16 to 8192");
       }},
      {"--pad", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.pads, ParsePads(v), n, v, "T,B,L,R, each from 0 to 4096");
       }},
      {"--aspect", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.aspect, ParseRatio(v), n, v, "X:Y such as 16:9");
       }},
      {"--bitrate", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.bitrate, ParseBitrate(v), n, v, "bits per second such as 2M or 800k");
       }},
      {"--maxrate", [](Options& o, const std::string& n, const std::string& v) {
         // kAutoMaxrate is -1, which ParseBitrate cannot return because it wants a digit first, so
         // auto stays distinct from a typed rate and from 0, no cap.
         const auto rate = v == "auto" ? std::optional<int32_t>(kAutoMaxrate) : ParseBitrate(v);
         return Store(o.maxrate, rate, n, v, "bits per second such as 6M, 0 or auto");
       }},
      // Quality, preset and tune only have their form checked here: their ranges are the
      // library's, which refuses what it does not know.
      {"--quality", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.quality, ParseInt(v, INT32_MIN, INT32_MAX), n, v, "0, the best, to 51");
       }},
      {"--preset", [](Options& o, const std::string&, const std::string& v) {
         o.preset = v;
         return std::string();
       }},
      {"--tune", [](Options& o, const std::string&, const std::string& v) {
         o.tune = v;
         return std::string();
       }},
      // The number's range is the library's.
      {"--parallel", [](Options& o, const std::string& n, const std::string& v) {
         // The number stays text, "4" for instance; a sign, a blank or an empty value is refused.
         const bool number = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
         if (v != "auto" && v != "off" && !number) {
           return "invalid value '" + v + "' for " + n + " (expected auto, off or a number)";
         }
         o.parallel = v;
         return std::string();
       }},
      {"--qpmin", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.qpmin, ParseInt(v, 0, 51), n, v, "a quantiser from 0 to 51");
       }},
      {"--bframes", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.bFrames, ParseInt(v, 0, 16), n, v, "0 to 16");
       }},
      {"--idr-period", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.idrPeriod, ParseInt(v, 0, 100000), n, v, "pictures, 0 to 100000");
       }},
      {"--deblock", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.deblock, ParseDeblock(v), n, v, "on, off or a mode 0 to 2");
       }},
      {"--audio", [](Options& o, const std::string& n, const std::string& v) {
         std::optional<int32_t> choice = ParseChoice(v, {"none", "copy", "aac", "auto"});
         // AudioChoice lists its values in the same order as these names, so the position can be
         // cast. Reordering one of the two alone would select the wrong mode; the same holds for
         // AudioStreams below.
         if (choice) o.audio = static_cast<AudioChoice>(*choice);
         return choice ? std::string() : "invalid value '" + v + "' for " + n + " (expected none, copy, aac or auto)";
       }},
      {"--audio-streams", [](Options& o, const std::string& n, const std::string& v) {
         std::optional<int32_t> choice = ParseChoice(v, {"first", "all"});
         if (choice) o.audioStreams = static_cast<AudioStreams>(*choice);
         return choice ? std::string() : "invalid value '" + v + "' for " + n + " (expected first or all)";
       }},
      {"--audio-bitrate", [](Options& o, const std::string& n, const std::string& v) {
         auto rate = ParseBitrate(v);
         // A well-formed rate outside the range is cleared so that Store reports it like malformed
         // text: 8k becomes 8000 and is refused, 128k is kept as 128000.
         if (rate && (*rate < 16000 || *rate > 512000)) rate.reset();
         return Store(o.audioBitrate, rate, n, v, "bits per second from 16k to 512k");
       }},
      {"--start", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.range.start, ParseTimeSpec(v), n, v, kTimeForms);
       }},
      {"--end", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.range.end, ParseTimeSpec(v), n, v, kTimeForms);
       }},
      {"--duration", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.range.duration, ParseTimeSpec(v), n, v, kTimeForms);
       }},
      {"--stream", [](Options& o, const std::string& n, const std::string& v) {
         return Store(o.stream, ParseInt(v, 0, 65535), n, v, "a stream index from 0");
       }},
      {"-o", [](Options& o, const std::string&, const std::string& v) {
         o.outputDir = v;
         return std::string();
       }},
      {"--output-dir", [](Options& o, const std::string&, const std::string& v) {
         o.outputDir = v;
         return std::string();
       }},
      {"--jobs", [](Options& o, const std::string& n, const std::string& v) {
         // Options::jobs is a plain number with a default, not an optional, so the value goes
         // through a local that Store can fill. After an error o.jobs stays as it was.
         std::optional<int32_t> jobs;
         const std::string error = Store(jobs, ParseInt(v, 1, 64), n, v, "1 to 64");
         if (jobs) o.jobs = *jobs;
         return error;
       }},
  };
  return table;
}

// Options without a value; false when `arg` is none of them.
bool ApplyFlag(Options& o, const std::string& arg) {
  // Flags are compared whole, so --json=1 matches none of them and ends as an unknown option.
  // Help, version and GPU info share one field, as the two GOP flags do, so the last one given
  // wins.
  if (arg == "-h" || arg == "--help") o.action = Action::Help;
  else if (arg == "--version") o.action = Action::Version;
  else if (arg == "--gpu-info") o.action = Action::GpuInfo;
  else if (arg == "--dynamic-gop") o.fixedGop = false;
  else if (arg == "--fixed-gop") o.fixedGop = true;
  else if (arg == "--round16") o.round16 = true;
  else if (arg == "--no-deinterlace") o.noDeinterlace = true;
  else if (arg == "--faststart") o.faststart = true;
  else if (arg == "--fragmented") o.fragmented = true;
  else if (arg == "--no-metadata") o.noMetadata = true;
  else if (arg == "--no-chapters") o.noChapters = true;
  else if (arg == "--repeat-end") o.repeatEnd = true;
  else if (arg == "-q" || arg == "--quiet") o.quiet = true;
  else if (arg == "--json") o.json = true;
  else if (arg == "-v" || arg == "--verbose") o.verbosity = std::min(o.verbosity + 1, 2);
  else if (arg == "-vv") o.verbosity = 2;
  else if (arg == "-y" || arg == "--overwrite") o.overwrite = true;
  else if (arg == "-n" || arg == "--no-overwrite") o.noOverwrite = true;
  else return false;
  return true;
}

// Handles one option that starts at args[i]; advances i past its value.
std::string ApplyOption(Options& o, const std::vector<std::string>& args, size_t& i) {
  const std::string& arg = args[i];
  if (ApplyFlag(o, arg)) return {};
  const size_t equals = arg.find('=');
  // Without an equals sign `equals` is npos and the name is the whole argument. The first sign
  // splits, later ones belong to the value: --tune=a=b gives --tune and a=b.
  const std::string name = arg.substr(0, equals);
  for (const auto& [optionName, handler] : ValueOptions()) {
    if (name != optionName) continue;
    if (equals != std::string::npos) return handler(o, name, arg.substr(equals + 1));
    if (i + 1 >= args.size()) return name + " needs a value";
    // The next argument is the value whatever it looks like, so --quality -1 reaches the handler.
    // Advancing i, the loop counter of ParseOptions, keeps the value from being read again as an
    // option or a file name.
    return handler(o, name, args[++i]);
  }
  return "unknown option " + arg;
}

// Several INPUTs into the folder of -o: every name is an input, and none is `-`.
std::string CheckBatch(const Options& o, const std::vector<std::string>& positional) {
  // The caller must have checked that outputDir is set. It can still be empty, as after
  // --output-dir= with nothing behind the sign.
  if (o.outputDir->empty()) return "-o needs a folder";
  if (positional.empty()) return "at least one INPUT is needed before -o " + *o.outputDir;
  for (const std::string& input : positional) {
    if (input == "-") return "standard input ('-') cannot be one of several inputs";
  }
  return {};
}

// Returns the message of the first rule broken, or an empty string. It sees the finished Options,
// so the order in which the options were typed makes no difference to these rules.
std::string CheckCombination(const Options& o, const std::vector<std::string>& positional) {
  if (o.action != Action::Transcode) return {};
  if (o.outputDir) {
    if (std::string error = CheckBatch(o, positional); !error.empty()) return error;
  } else {
    if (o.jobs != 1) return "--jobs goes with several inputs and -o DIR";
    // Past these two counts positional[0] and positional[1] exist, which the tests below and
    // ParseOptions rely on when they index them.
    if (positional.size() < 2) return "an INPUT and an OUTPUT file are needed";
    if (positional.size() > 2) {
      return "unexpected argument " + positional[2] + " (several inputs go into a folder: -o DIR)";
    }
    if (positional[1] == "-" && !o.container) {
      return "standard output ('-') needs --format mkv, flv, or mp4 with --fragmented";
    }
  }
  if (o.padTo && o.size) return "--pad-to sets the size itself: give either --pad-to or --size";
  if (o.padTo && o.pads) return "--pad-to computes the borders itself: give either --pad-to or --pad";
  // The > 0 test leaves out 0 and kAutoMaxrate, which are no peaks to compare with. 8M with a
  // maxrate of 6M is refused; equal rates pass.
  if (o.bitrate && o.maxrate && *o.maxrate > 0 && *o.bitrate > *o.maxrate) {
    return "--bitrate must not exceed --maxrate";
  }
  if (o.range.end && o.range.duration) return "--end and --duration exclude each other: give one";
  // An unset quality compares unequal to 0, so this applies to an explicit --quality 0.
  if (o.quality == 0 && !o.bitrate && o.profile) {
    return "--quality 0 is lossless, which needs the High 4:4:4 Predictive profile: "
           "leave out --profile";
  }
  if (o.quiet && o.verbosity > 0) return "--quiet and -v contradict each other";
  if (o.overwrite && o.noOverwrite) return "-y and -n contradict each other";
  // The folder test must come first: with -o, positional[1] is another input or does not exist. An
  // explicit --format makes the extension irrelevant.
  if (!o.outputDir && !o.container && !ContainerForPath(positional[1])) {
    return "cannot tell the container from '" + positional[1] +
           "': use .mp4, .mkv or .flv, or --format mp4|mkv|flv";
  }
  return {};
}

// Whether --json is among the options, also past a mistake that ended the parse: a script
// that asked for the object gets it for a bad command line too.
bool AsksForJson(const std::vector<std::string>& args) {
  // Goes over the raw arguments, since the Options record stops at the mistake. After -- come file
  // names, so a file called --json does not count.
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

}  // namespace

std::optional<int32_t> ContainerForPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: out.mp4/clip has no extension, while
  // ./clip.mp4 has mp4.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  // The lambda takes unsigned char because tolower is undefined for the negative values that a
  // plain char can have in a non-ASCII name.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "mp4" || ext == "m4v") return 0;
  if (ext == "mkv") return 1;
  if (ext == "flv") return 2;
  return std::nullopt;
}

// The suffixes are decimal, in either case: 2.5M is 2.5 * 1e6 = 2500000.
std::optional<int32_t> ParseBitrate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double scale = 1.0;
  std::string digits = text;
  switch (digits.back()) {
    case 'k': case 'K': scale = 1e3; digits.pop_back(); break;
    case 'm': case 'M': scale = 1e6; digits.pop_back(); break;
    default: break;
  }
  // Wanting a digit first refuses a minus sign, ".5M", inf and nan, which from_chars would take,
  // and a lone "k", which has nothing left.
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front()))) {
    return std::nullopt;
  }
  double value = 0.0;
  const char* end = digits.data() + digits.size();
  // The fixed form knows no exponent: in 1e6 the number ends after the 1, and the ptr test refuses
  // the rest.
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  const double bits = std::round(value * scale);
  // The range is tested before the cast, since converting a double beyond int32_t is undefined:
  // 2147483647 passes, 2200M does not.
  if (!(bits >= 0.0) || bits > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(bits);
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone - fails the size test below and counts as a file name, meaning standard input or
    // output. After -- everything is a file name, even with a leading dash.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      result.error = ApplyOption(result.options, args, i);
      if (!result.error.empty()) {
        // The walk may have stopped before it reached --json, so the flag is worked out again from
        // the whole list.
        result.options.json = AsksForJson(args);
        return result;
      }
    } else {
      positional.push_back(arg);
    }
  }
  result.error = CheckCombination(result.options, positional);
  // The names are indexed after CheckCombination has proved their number; for --help and the like
  // they are dropped.
  if (result.error.empty() && result.options.action == Action::Transcode) {
    if (result.options.outputDir) {
      result.options.inputs = positional;
    } else {
      result.options.input = positional[0];
      result.options.output = positional[1];
    }
  }
  return result;
}

}  // namespace vandrel_cli
