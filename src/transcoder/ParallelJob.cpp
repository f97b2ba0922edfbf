#include "transcoder/ParallelJob.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <cpubudget/CpuBudget.h>

#include "decoder/PictureRange.h"
#include "output/MuxerName.h"
#include "output/SegmentJoin.h"
#include "segments/OpenInput.h"
#include "segments/PictureIndex.h"
#include "support/FFmpegApi.h"
#include "support/Log.h"
#include "transcoder/Vandrel.h"
#include "vandrel/AVException.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "ParallelJob";

constexpr auto kWatchInterval = std::chrono::milliseconds(50);
constexpr int32_t kSegmentContainer = 0;  // MP4, which keeps the decode times

// The CPUs of the calling thread's affinity mask, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Restricts the calling thread (and every thread it starts) to slice `slot` of `count`
// of `cpus`; with fewer CPUs than slices, slices share them round the list.
void TakeShare(const std::vector<int>& cpus, size_t slot, size_t count) {
  if (cpus.empty() || count == 0) return;
  const size_t each = std::max<size_t>(cpus.size() / count, 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t i = 0; i < each; ++i) CPU_SET(cpus[(slot * each + i) % cpus.size()], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    VLOG(4) << "Segment worker " << slot << " keeps the job's CPUs";
  }
}

std::string FolderBeside(const std::string& output) {
  static std::atomic<uint64_t> made{0};
  return output + ".parts-" + std::to_string(getpid()) + "-" + std::to_string(made++);
}
}  // namespace

double SegmentSeconds(double seconds, int32_t workers) {
  const double length = seconds / static_cast<double>(std::max(workers, 1) * kSegmentsPerWorker);
  return std::max(length, static_cast<double>(kMinSegmentSeconds));
}

int32_t CpusPerEncoder(int32_t height) { return height > 1088 ? 8 : height > 576 ? 4 : 2; }

int32_t AutoWorkers(int32_t cpus, int32_t height, double seconds) {
  const int32_t byCpus = cpus / CpusPerEncoder(height);
  const auto byLength = static_cast<int32_t>(seconds / (2.0 * kMinSegmentSeconds));
  const int32_t workers = std::min(byCpus, byLength);
  return workers >= 2 ? workers : 0;
}

// One planned segment and what became of it.
struct CParallelJob::Segment {
  enum class State { kWaiting, kRunning, kDone, kStopped, kFailed };
  SegmentRange range;
  int64_t firstPicture = 0;  // position in the source's pictures
  SourceRange times;         // as the segment's job takes it
  State state = State::kWaiting;
  double progress = 0.0;
  int32_t status = 0;
};

CParallelJob::CParallelJob(ParallelRequest r) : request(std::move(r)) {}

CParallelJob::~CParallelJob() {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

std::string CParallelJob::SegmentPath(size_t k) const {
  return folder + "/" + std::to_string(k) + ".mp4";
}

bool CParallelJob::Plan(std::string* why) {
  InputContextPtr input = OpenInput(request.input, why);
  if (!input) return false;
  int32_t videoStreams = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    videoStreams += input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 1 : 0;
  }
  CPictureIndex index;
  if (request.settings.copyChapters && input->nb_chapters > 0) {
    *why = "chapters are carried by one stream only";
    return false;
  }
  if (videoStreams != 1) {
    *why = "it has " + std::to_string(videoStreams) + " video streams";
    return false;
  }
  if (!index.Read(*input, -1, why)) return false;
  const AVRational base = index.TimeBase();
  const int64_t length = std::max<int64_t>(
      GetAVUtilApi().av_rescale_q(1, AVRational{1, 1}, base), 1);
  const double seconds = static_cast<double>(index.End() - index.First()) * base.num / base.den;
  if (request.workers == kParallelAuto) {
    request.workers = AutoWorkers(cpubudget::UsableCpus(), request.params.height, seconds);
    if (request.workers < 2) {
      *why = "auto finds one encoder enough for this source on these CPUs";
      return false;
    }
  }
  const auto segmentTicks = static_cast<int64_t>(
      static_cast<double>(length) * SegmentSeconds(seconds, request.workers));
  const std::vector<SegmentRange> plan = PlanByLength(
      index.Pictures(), index.End(), segmentTicks,
      request.params.dynamicGop == 0 ? std::max(request.params.idrPeriod, 1) : 1);
  if (plan.size() < 2) {
    *why = "its key pictures allow one segment only";
    return false;
  }
  const int64_t startUs = input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
  const CPictureRange clock(SourceRange{}, startUs, base);
  int64_t first = 0;
  for (size_t k = 0; k < plan.size(); ++k) {
    Segment s;
    s.range = plan[k];
    s.firstPicture = first;
    s.times.startUs = k == 0 ? 0 : clock.SourceTimeUs(plan[k].start);
    s.times.endUs = k + 1 == plan.size() ? SourceRange::kOpenEnd : clock.SourceTimeUs(plan[k].end);
    first += plan[k].pictures;
    segments.push_back(s);
  }
  sourcePictures = first;
  return true;
}

ParallelResult CParallelJob::Run() {
  std::string why;
  if (!Plan(&why)) {
    VLOG(4) << "One stream: the source cannot be cut in segments: " << why;
    return {};
  }
  folder = FolderBeside(request.output);
  std::error_code error;
  if (!std::filesystem::create_directory(folder, error)) {
    VLOG(4) << "One stream: no folder for the segments beside the output: " << error.message();
    folder.clear();
    return {};
  }
  VLOG(6) << "Parallel: " << segments.size() << " segments on " << request.workers << " workers";
  const std::vector<int> cpus = AllowedCpus();
  const size_t workers = std::min<size_t>(request.workers, segments.size());
  active.assign(workers, Active{});
  std::vector<std::thread> threads;
  for (size_t slot = 0; slot < workers; ++slot) {
    running.fetch_add(1);
    try {
      threads.emplace_back([this, slot, workers, &cpus] {
        TakeShare(cpus, slot, workers);
        Work(slot);
        running.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      running.fetch_sub(1);  // fewer workers; those started take every segment
    }
  }
  if (threads.empty()) return {};
  Watch();
  for (std::thread& thread : threads) thread.join();
  for (const Segment& s : segments) {
    if (s.state == Segment::State::kFailed) {
      return ParallelResult{ParallelOutcome::kFailed, s.status != 0 ? s.status : 6,
                            "a segment's transcode failed"};
    }
  }
  return Join(stopping.load());
}

void CParallelJob::Work(size_t slot) {
  for (;;) {
    const size_t k = next.fetch_add(1);
    if (k >= segments.size() || stopping.load()) return;
    RunSegment(slot, k);
    bool failed = false;
    {
      std::lock_guard<std::mutex> hold(activeLock);
      failed = segments[k].state == Segment::State::kFailed;
    }
    if (failed) StopAll();  // the job fails: what the others do is lost anyway
  }
}

void CParallelJob::RunSegment(size_t slot, size_t k) {
  Segment& segment = segments[k];
  OutputSettings settings = request.settings;
  settings.parallel = kParallelOff;
  settings.audio = AudioMode::kNone;  // the join carries the sound, once
  settings.copyMetadata = settings.copyChapters = false;
  settings.mp4Faststart = settings.mp4Fragmented = false;
  settings.range = segment.times;
  settings.repeatEnd = k + 1 == segments.size();
  TranscoderParams params = request.params;
  params.container = kSegmentContainer;
  try {
    CVandrel transcoder;
    {
      std::lock_guard<std::mutex> hold(activeLock);
      segment.state = Segment::State::kRunning;
      active[slot] = Active{&transcoder, k};
    }
    if (stopping.load()) transcoder.Stop();
    const int32_t result = transcoder.TranscodeSegment(request.input, SegmentPath(k), params,
                                                       settings);
    std::lock_guard<std::mutex> hold(activeLock);
    active[slot] = Active{};
    segment.status = transcoder.GetStatus();
    segment.state = result != 0 ? Segment::State::kFailed
                    : stopping.load() ? Segment::State::kStopped
                                      : Segment::State::kDone;
  } catch (AVException*) {
    std::lock_guard<std::mutex> hold(activeLock);
    active[slot] = Active{};
    segment.state = Segment::State::kFailed;
  }
}

void CParallelJob::Watch() {
  while (running.load() > 0) {
    std::this_thread::sleep_for(kWatchInterval);
    if (!stopping.load() && request.stopRequested && request.stopRequested()) StopAll();
    std::lock_guard<std::mutex> hold(activeLock);
    for (const Active& a : active) {
      if (a.transcoder != nullptr) a.transcoder->GetProgress(&segments[a.segment].progress);
    }
    double finished = 0.0;
    for (const Segment& s : segments) {
      const double share = s.state == Segment::State::kDone ? 1.0 : s.progress;
      finished += share * static_cast<double>(s.range.pictures);
    }
    if (request.progress && sourcePictures > 0) {
      request.progress(std::min(1.0, finished / static_cast<double>(sourcePictures)));
    }
  }
}

void CParallelJob::StopAll() {
  stopping = true;
  std::lock_guard<std::mutex> hold(activeLock);
  for (const Active& a : active) {
    if (a.transcoder != nullptr) a.transcoder->Stop();
  }
}

ParallelResult CParallelJob::Join(bool prefix) {
  JoinRequest join;
  join.source = request.input;
  join.output = request.output;
  const char* const muxer = MuxerName(request.params.container);
  join.format = muxer ? muxer : "mp4";
  join.settings = request.settings;
  join.prefix = prefix;
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& s = segments[k];
    const bool finished = s.state == Segment::State::kDone;
    if (!finished && s.state != Segment::State::kStopped) break;
    join.segments.push_back(SegmentPath(k));
    join.firstPictures.push_back(s.firstPicture);
    if (!finished) break;
  }
  // A segment stopped before its job opened its output left no file.
  std::error_code missing;
  while (prefix && !join.segments.empty() && !std::filesystem::exists(join.segments.back(), missing)) {
    join.segments.pop_back();
    join.firstPictures.pop_back();
  }
  if (join.segments.empty()) return ParallelResult{ParallelOutcome::kStopped, 0, {}};
  InputContextPtr input;
  {
    std::string why;
    input = OpenInput(request.input, &why);
  }
  AVRational rate{0, 1};
  for (unsigned i = 0; input && i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      rate = input->streams[i]->r_frame_rate;
    }
  }
  join.clockFrame = rate.num > 0 && rate.den > 0 ? AVRational{rate.den, rate.num} : AVRational{1, 25};
  JoinResult joined = CSegmentJoin(join).Run();
  if (prefix && joined.status == 2) {
    // The stopped segment may hold no picture yet: the prefix ends with the one before.
    VLOG(6) << "The stopped segment does not join: " << joined.message;
    join.segments.pop_back();
    join.firstPictures.pop_back();
    std::error_code ignored;
    std::filesystem::remove(request.output, ignored);
    if (join.segments.empty()) return ParallelResult{ParallelOutcome::kStopped, 0, {}};
    joined = CSegmentJoin(join).Run();
  }
  if (joined.status == 0) {
    return ParallelResult{prefix ? ParallelOutcome::kStopped : ParallelOutcome::kDone, 0, {}};
  }
  if (!prefix && joined.status == 2) {
    VLOG(4) << "One stream: the segments do not join: " << joined.message;
    std::error_code ignored;
    std::filesystem::remove(request.output, ignored);
    return {};
  }
  return ParallelResult{ParallelOutcome::kFailed, joined.status, joined.message};
}
