#include "BatchCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>

#include "BatchJob.h"
#include "CpuShares.h"
#include "ExtensionOptions.h"
#include "ProgressDisplay.h"
#include "SignalWatcher.h"
#include "TranscodeCommand.h"

namespace vandrel_cli {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPollInterval{100};
const char* const kExtensions[] = {".mp4", ".mkv", ".flv"};

struct Running {
  size_t index;  // into the inputs
  int slot;      // its CPU share
  std::unique_ptr<BatchJob> job;
};

// DIR/<input's name without its extension><the container's extension>.
std::string OutputFor(const Options& o, const std::string& input) {
  const std::string stem = fs::path(input).stem().string();
  return (fs::path(*o.outputDir) / (stem + kExtensions[o.container.value_or(0)])).string();
}

// A usage problem of the whole batch: two inputs that would write the same file, or a
// folder that cannot be made.
std::string CheckBatchFolder(const Options& o) {
  std::set<std::string> outputs;
  for (const std::string& input : o.inputs) {
    if (!outputs.insert(OutputFor(o, input)).second) {
      return "two inputs would both be written to " + OutputFor(o, input);
    }
  }
  std::error_code failure;
  if (!fs::is_directory(*o.outputDir) && !fs::create_directories(*o.outputDir, failure)) {
    return "cannot make the output folder " + *o.outputDir +
           (failure ? ": " + failure.message() : "");
  }
  return {};
}

std::string Column(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

void PrintTable(const std::vector<BatchResult>& results) {
  size_t inputWidth = 5, resultWidth = 6;
  for (const BatchResult& r : results) {
    inputWidth = std::max(inputWidth, r.input.size());
    resultWidth = std::max(resultWidth, r.result.size());
  }
  std::fprintf(stderr, "%s  %s  %8s  %10s\n", Column("input", inputWidth).c_str(),
               Column("result", resultWidth).c_str(), "time", "size");
  for (const BatchResult& r : results) {
    const bool ran = r.seconds > 0.0;
    std::fprintf(stderr, "%s  %s  %8s  %10s\n", Column(r.input, inputWidth).c_str(),
                 Column(r.result, resultWidth).c_str(),
                 ran ? FormatClock(r.seconds).c_str() : "-",
                 r.bytes > 0 ? FormatBytes(r.bytes).c_str() : "-");
  }
}

// Runs the inputs, at most `jobs` at once, each in a free CPU share; stops them all on a
// signal and starts no more.
class BatchLoop {
 public:
  explicit BatchLoop(const Options& o)
      : o_(o), shares_(o.jobs), results_(o.inputs.size()),
        display_(stderr, ChooseProgressMode(stderr, o.quiet), PlainProgressInterval(), 0.0) {
    for (int slot = o.jobs - 1; slot >= 0; --slot) freeSlots_.push_back(slot);
  }

  std::vector<BatchResult> Run() {
    start_ = std::chrono::steady_clock::now();
    if (o_.jobs > 1) {
      const int each = shares_.SetThreadBudget();
      display_.Message(std::to_string(o_.jobs) + " at once, each with the threads of " +
                       std::to_string(each) + (each == 1 ? " CPU" : " CPUs"));
    }
    while (true) {
      StartMore();
      if (running_.empty() && (next_ == o_.inputs.size() || signal_ != 0)) break;
      if (const int signal = signals_.Wait(kPollInterval); signal != 0 && signal_ == 0) {
        signal_ = signal;
        display_.Message(SignalName(signal) +
                         " received: stopping every job and closing its output");
      }
      EndFinished();
      display_.Update(Fraction(), Elapsed());
    }
    display_.Finish(Fraction(), Elapsed());
    return results_;
  }

 private:
  std::string Tag(size_t index) const {
    // Appended rather than "[" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal
    // put in front of a string.
    std::string tag(1, '[');
    tag.append(std::to_string(index + 1)).append(1, '/');
    tag.append(std::to_string(o_.inputs.size())).append("] ");
    return tag;
  }

  void StartMore() {
    while (signal_ == 0 && signals_.Received() == 0 && !freeSlots_.empty() &&
           next_ < o_.inputs.size()) {
      const size_t index = next_++;
      Options one = o_;
      one.input = o_.inputs[index];
      one.output = OutputFor(o_, one.input);
      display_.Message(Tag(index) + one.input + " -> " + one.output);
      const int slot = freeSlots_.back();
      freeSlots_.pop_back();
      auto job = std::make_unique<BatchJob>(one);
      if (Prepare(*job)) {
        SignalWatcher::RemoveOnFinal(job->TemporaryPath(), slot);
        job->Start([&](const std::function<void()>& start) { shares_.RunUnder(slot, start); });
      }
      running_.push_back(Running{index, slot, std::move(job)});
    }
  }

  // Opening and describing an input may wait (a FIFO's open waits for its writer): the
  // signals are let through meanwhile, so that a second one ends the command at once; the
  // first is acted on when Prepare returns. Prepare starts no thread, which would take the
  // open mask with it.
  bool Prepare(BatchJob& job) {
    const SignalWatcher::FinalScope waiting(signals_);
    return job.Prepare();
  }

  // Stopping a job waits for its trailer, or for an output that takes nothing to be given
  // up: a second signal meanwhile ends the command at once.
  BatchResult Finish(Running& running) {
    BatchResult result;
    {
      const SignalWatcher::FinalScope stopping(signals_);
      result = running.job->Finish(signal_, failures_);
    }
    SignalWatcher::RemoveOnFinal("", running.slot);
    return result;
  }

  void EndFinished() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (signal_ == 0 && !it->job->Finished()) {
        ++it;
        continue;
      }
      BatchResult result = Finish(*it);
      display_.Message(Tag(it->index) + result.input + ": " + result.line);
      results_[it->index] = std::move(result);
      ++ended_;
      freeSlots_.push_back(it->slot);
      it = running_.erase(it);
    }
  }

  double Fraction() {
    double sum = static_cast<double>(ended_);
    for (Running& r : running_) sum += std::clamp(r.job->Progress(), 0.0, 1.0);
    return o_.inputs.empty() ? 1.0 : sum / static_cast<double>(o_.inputs.size());
  }

  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  const Options& o_;
  SignalWatcher signals_;  // before any transcoder: their threads inherit the blocked signals
  FailureLog failures_;
  CpuShares shares_;
  std::vector<BatchResult> results_;
  ProgressDisplay display_;
  std::vector<int> freeSlots_;
  std::vector<Running> running_;
  size_t next_ = 0;
  size_t ended_ = 0;
  int signal_ = 0;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

int RunBatchCommand(const Options& o) {
  if (const std::string problem = CheckBatchFolder(o); !problem.empty()) {
    return ReportEarlyExit(EarlyExit{2, std::nullopt, "bad command line", problem, ""}, o.json);
  }
  // A value the library refuses is the same mistake for every input: said once, up front.
  if (const auto problem = CheckExtensionOptions(o)) {
    const int code = problem->badValue ? 2 : 1;
    return ReportEarlyExit(EarlyExit{code, std::nullopt,
                                     code == 2 ? "bad command line" : "library unusable",
                                     problem->message, ""},
                           o.json);
  }
  std::vector<BatchResult> results = BatchLoop(o).Run();
  int worst = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].input.empty()) {  // never started: a signal came first
      const EarlyExit skipped{0, std::nullopt, "not started",
                              "not started: a signal stopped the batch first", ""};
      results[i] = BatchResult{o.inputs[i], OutputFor(o, o.inputs[i]), 0, "not started",
                               skipped.message, JsonSummary(skipped)};
    }
    worst = std::max(worst, results[i].exitCode);
    if (o.json) std::printf("%s\n", results[i].json.c_str());
  }
  if (!o.quiet) PrintTable(results);
  std::fflush(stdout);
  return worst;
}

}  // namespace vandrel_cli
