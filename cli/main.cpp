// vandrel: transcodes a video file to H.264 with libvandrel, for people and scripts.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <vandrel/Vandrel.h>

#include "BatchCommand.h"
#include "HelpText.h"
#include "JoinCommand.h"
#include "Options.h"
#include "PlanCommand.h"
#include "RunReport.h"
#include "TranscodeCommand.h"
#include "TranscodeRun.h"

namespace {

using namespace vandrel_cli;

// Must run before the first library call: the logging library reads its level once.
void ConfigureLogging(int verbosity) {
  if (verbosity >= 1) setenv("ORVANE_LOG_LEVEL", verbosity >= 2 ? "7" : "6", 0);
  // FFmpeg's own messages (the library prints the input's description through them)
  // follow the same choice: failures only by default.
  av_log_set_level(verbosity >= 2 ? AV_LOG_VERBOSE : verbosity == 1 ? AV_LOG_INFO : AV_LOG_ERROR);
}

int RunGpuInfo(const Options& options) {
  const bool available = IsCUDAAvailable();
  CreatedTranscoder created = CreateTranscoder();
  if (!created.transcoder) {
    return ReportEarlyExit(
        EarlyExit{created.exitCode, std::nullopt, "library unusable", created.error, ""},
        options.json);
  }
  CUDAInfo info{};
  const bool answered = GetCUDAInfo(created.transcoder.get(), &info);
  info.name[sizeof info.name - 1] = '\0';
  // The library names an adapter only when its score is above 0.
  const bool named = answered && info.name[0] != '\0';
  if (options.json) {
    std::printf("{\"available\":%s,\"adapter\":%s,\"score\":%u}\n", available ? "true" : "false",
                named ? JsonString(info.name).c_str() : "null", named ? info.score : 0u);
  } else {
    std::printf("H.264 encoder available: %s\n", available ? "yes" : "no");
    if (named) std::printf("Fastest adapter: %s (score %u)\n", info.name, info.score);
    else if (answered) std::printf("Fastest adapter: none with a score above 0 (-v lists them)\n");
    else std::printf("Fastest adapter: none reported\n");
  }
  return 0;
}

// A closed standard output or error is held by /dev/null opened read-only: no file the
// command or the library opens takes descriptor 1 or 2 (the --json object or a message
// would go into the video), and writing to it still fails, as to a closed descriptor.
void HoldClosedStandardStreams() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  HoldClosedStandardStreams();
  // A file size limit (ulimit -f) makes a write fail with EFBIG, which ends the job as a
  // full disk does, instead of killing the command with its temporary file left behind.
  signal(SIGXFSZ, SIG_IGN);
  // The subcommands of a transcode cut into ranges (an INPUT of such a name is ./plan).
  if (argc > 1 && (std::string(argv[1]) == "plan" || std::string(argv[1]) == "join")) {
    ConfigureLogging(0);
    const std::vector<std::string> rest(argv + 2, argv + argc);
    return std::string(argv[1]) == "plan" ? RunPlanCommand(rest) : RunJoinCommand(rest);
  }
  const ParseResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    return ReportEarlyExit(EarlyExit{2, std::nullopt, "bad command line",
                                     parsed.error + " (see vandrel --help)", ""},
                           parsed.options.json);
  }
  const Options& options = parsed.options;
  switch (options.action) {
    case Action::Help:
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    case Action::Version:
      std::printf("vandrel %s (FFmpeg %s)\n", VANDREL_VERSION, av_version_info());
      return 0;
    case Action::GpuInfo:
      ConfigureLogging(options.verbosity);
      return RunGpuInfo(options);
    case Action::Transcode:
      ConfigureLogging(options.verbosity);
      if (options.outputDir) return RunBatchCommand(options);
      return RunTranscodeCommand(options);
  }
  return 1;
}
