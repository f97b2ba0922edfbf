/*
 * Joins already transcoded segments into one output, taking the sound from the source they were
 * made from. The arguments are split into the join's own options, the segments and the options
 * shared with a transcode, which the transcode's parser checks. These become one JoinRequest,
 * CSegmentJoin writes it to a staged path, and only a successful run is committed to the name the
 * user gave. Failures go through one early-exit report that yields the exit code, as text or JSON.
 */
#include "JoinCommand.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "BindingFailure.h"
#include "Options.h"
#include "RunReport.h"
#include "StagedOutput.h"
#include "output/MuxerName.h"
#include "output/SegmentJoin.h"
#include "vandrel/AVException.h"

namespace vandrel_cli {
namespace {

// The transcode's options that mean the same for a join.
const char* const kSharedValueOptions[] = {"--format", "--audio", "--audio-streams",
                                           "--audio-bitrate", "--stream"};
// Flags that stand alone. They are kept apart from the options above because the parser must know
// whether the next argument belongs to the option or is a segment.
const char* const kSharedFlags[] = {"--no-metadata", "--no-chapters", "-y", "--overwrite", "-n",
                                    "--no-overwrite", "-q", "--quiet", "--json"};

// What one join command line says, filled by ParseJoin. An empty plan means that none was given;
// segments, output and source must be non-empty before Join runs.
struct JoinCommandLine {
  std::vector<std::string> segments;
  std::string output;
  std::string source;
  std::string plan;
  // Also read when parsing or binding fails, since its json field decides the form of the error
  // report.
  Options options;  // the shared options, as a transcode's command line parses them
};

// Exact match only. The count is passed because the arrays carry no terminating null.
bool Listed(const std::string& arg, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (arg == names[i]) return true;
  }
  return false;
}

// Returns an empty string on success, else the error text without a program name. The first pass
// sorts the arguments into the join's own and the shared ones; ParseOptions then judges the shared
// ones.
std::string ParseJoin(const std::vector<std::string>& args, JoinCommandLine* c) {
  std::vector<std::string> shared;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool own = arg == "-o" || arg == "--audio-from" || arg == "--plan";
    const bool valued = own || Listed(arg, kSharedValueOptions, std::size(kSharedValueOptions));
    // Checked before any branch below steps to args[++i], which would otherwise read past the end.
    if (valued && i + 1 == args.size()) return arg + " needs a value";
    if (arg == "-o") c->output = args[++i];
    else if (arg == "--audio-from") c->source = args[++i];
    else if (arg == "--plan") c->plan = args[++i];
    else if (valued) shared.insert(shared.end(), {arg, args[++i]});
    else if (Listed(arg, kSharedFlags, std::size(kSharedFlags))) shared.push_back(arg);
    else if (arg.size() > 1 && arg[0] == '-') return "unknown option " + arg + " for join";
    else c->segments.push_back(arg);
  }
  if (c->segments.empty()) return "join needs the segments";
  if (c->output.empty()) return "join needs -o OUTPUT";
  if (c->source.empty()) return "join needs --audio-from INPUT, the source of the segments";
  // A transcode's command line of the same options checks their values.
  shared.insert(shared.end(), {"--", c->source, c->output});
  // The options are stored before the error is returned, so that RunJoinCommand sees them in
  // either case.
  ParseResult parsed = ParseOptions(shared);
  c->options = parsed.options;
  return parsed.error;
}

// Turns the command line's negative flags into the positive settings of the output code. An audio
// bit rate that was not given leaves the default of OutputSettings in place.
OutputSettings SettingsFor(const Options& o) {
  OutputSettings s;
  s.copyMetadata = !o.noMetadata;
  s.copyChapters = !o.noChapters;  // all of them as they are, as for the whole source
  switch (o.audio) {
    case AudioChoice::None: s.audio = AudioMode::kNone; break;
    case AudioChoice::Copy: s.audio = AudioMode::kCopy; break;
    case AudioChoice::Aac: s.audio = AudioMode::kAac; break;
    case AudioChoice::Auto: s.audio = AudioMode::kAuto; break;
  }
  s.allAudioStreams = o.audioStreams == AudioStreams::All;
  if (o.audioBitrate) s.audioBitrate = *o.audioBitrate;
  return s;
}

// Gives nullopt only when the file cannot be opened. An empty file comes back as an empty string,
// which PlanStarts then finds no starts in.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only codes 2 to 6 are also passed on as a status. Code 1, used when a library cannot be bound,
// carries none.
EarlyExit Refusal(int code, const std::string& meaning, const std::string& message,
                  const std::string& output) {
  return EarlyExit{code, code >= 2 && code <= 6 ? std::optional<int32_t>(code) : std::nullopt,
                   meaning, message, output};
}

// Everything that can be refused cheaply, the plan and an existing output, is checked before the
// staged file is created. Returns the process's exit code.
int Join(JoinCommandLine& c) {
  const auto started = std::chrono::steady_clock::now();
  const Options& o = c.options;
  JoinRequest request;
  request.segments = c.segments;
  request.source = c.source;
  request.sourceStream = o.stream.value_or(-1);
  request.settings = SettingsFor(o);
  // An explicit --format wins over the output's extension; if MuxerName knows no name for the
  // result, the join writes mp4.
  const int32_t container = o.container.value_or(ContainerForPath(c.output).value_or(0));
  const char* const muxer = MuxerName(container);
  request.format = muxer ? muxer : "mp4";
  if (!c.plan.empty()) {
    const std::optional<std::string> plan = ReadFile(c.plan);
    if (!plan) return ReportEarlyExit(Refusal(2, "bad command line",
                                              "cannot read the plan " + c.plan, c.output), o.json);
    request.startsUs = PlanStarts(*plan);
    if (request.startsUs.empty()) {
      return ReportEarlyExit(Refusal(2, "bad command line",
                                     c.plan + " is not a plan of vandrel plan", c.output), o.json);
    }
  }
  if (std::filesystem::exists(c.output) && !o.overwrite) {
    return ReportEarlyExit(Refusal(2, "not overwritten", c.output + " exists (-y replaces it)",
                                   c.output), o.json);
  }
  StagedOutput::Created staged = StagedOutput::Create(c.output, StagedOutput::Plan{o.overwrite});
  if (!staged.output) {
    return ReportEarlyExit(Refusal(3, StatusMeaning(3), staged.error, c.output), o.json);
  }
  request.output = staged.output->path();
  const JoinResult joined = CSegmentJoin(request).Run();
  // Commit runs only after a join with status 0. If the commit itself fails, the exit code is 6
  // and its message replaces the join's.
  std::optional<StagedOutput::Failure> failure;
  if (joined.status == 0) failure = staged.output->Commit();
  if (joined.status != 0 || failure) {
    const int code = joined.status != 0 ? joined.status : 6;
    return ReportEarlyExit(
        Refusal(code, StatusMeaning(code), failure ? failure->message : joined.message, c.output),
        o.json);
  }
  RunSummary summary;
  summary.elapsedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  summary.output = c.output;
  // The error_code form does not throw, so a failed size query cannot turn a finished join into a
  // crash.
  std::error_code ignored;
  summary.outputBytes = std::filesystem::file_size(c.output, ignored);
  summary.message = joined.message + " in " + c.output;
  // The line for people goes to standard error, which leaves standard output to the JSON object
  // alone.
  if (!o.quiet) std::fprintf(stderr, "vandrel: %s\n", summary.message.c_str());
  if (o.json) std::printf("%s\n", JsonSummary(summary).c_str());
  return 0;
}

}  // namespace

// Picks the start_us numbers out of the text in order of appearance, without parsing the JSON
// around them: "start_us": 0 followed by "start_us": 2000000 gives {0, 2000000}. An empty result
// is how Join recognises a file that is not a plan.
std::vector<int64_t> PlanStarts(const std::string& json) {
  std::vector<int64_t> starts;
  // At most 18 digits are matched, so std::stoll cannot overflow 64 bits. Being static, the
  // pattern is compiled once.
  static const std::regex start("\"start_us\"\\s*:\\s*(-?[0-9]{1,18})");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), start);
       it != std::sregex_iterator(); ++it) {
    starts.push_back(std::stoll((*it)[1].str()));
  }
  return starts;
}

// The command line lives outside the try block because the handler still needs its output and json
// values. AVException arrives as a pointer that the handler owns: the message is built from its
// fields first, then it is deleted.
int RunJoinCommand(const std::vector<std::string>& args) {
  JoinCommandLine c;
  if (const std::string error = ParseJoin(args, &c); !error.empty()) {
    return ReportEarlyExit(Refusal(2, "bad command line", error + " (see vandrel --help)", ""),
                           c.options.json);
  }
  try {
    return Join(c);
  } catch (AVException* e) {
    const std::string line = BindingFailureLine(e->functionName, e->modulePath);
    delete e;
    return ReportEarlyExit(Refusal(1, "library unusable", line, c.output), c.options.json);
  }
}

}  // namespace vandrel_cli
