#include "transcoder/ParallelJob.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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
constexpr char kOneEncoderEnough[] = "auto finds one encoder enough for this source on these CPUs";
constexpr double kLongerThanAnySource = 1e8;  // seconds
constexpr int32_t kSegmentContainer = 0;  // MP4, which keeps the decode times
// Room in the pipe of the streamed first segment: a second or so of a 1080p picture stream,
// so that its encoder rarely waits on the join.
constexpr int kStreamPipeBytes = 1 << 20;
// A segment's status when its transcoder could not write (or encode) a picture.
constexpr int32_t kWriteFailed = 6;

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
// of `cpus`: the slices cover the list and differ by one CPU at most; with fewer CPUs than
// slices, slices share them round the list.
void TakeShare(const std::vector<int>& cpus, size_t slot, size_t count) {
  if (cpus.empty() || count == 0) return;
  const size_t n = cpus.size();
  const size_t begin = n >= count ? slot * n / count : slot % n;
  const size_t end = n >= count ? (slot + 1) * n / count : begin + 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t i = begin; i < end; ++i) CPU_SET(cpus[i], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    VLOG(4) << "Segment worker " << slot << " keeps the job's CPUs";
  }
}

std::string FolderBeside(const std::string& output) {
  static std::atomic<uint64_t> made{0};
  return output + ".parts-" + std::to_string(getpid()) + "-" + std::to_string(made++);
}

// "12.345 s" for a time in microseconds.
std::string SecondsText(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
  return text;
}

// Pictures between the encoder's periodic IDR pictures: the params' period, or x264's
// own (250) when they leave it to the encoder.
int64_t IdrPeriod(const TranscoderParams& params) {
  constexpr int64_t kEncoderDefaultPeriod = 250;
  return params.idrPeriod > 0 ? params.idrPeriod : kEncoderDefaultPeriod;
}
}  // namespace

std::vector<double> SegmentLengths(double seconds, int32_t workers) {
  const auto shortest = static_cast<double>(kMinSegmentSeconds);
  int64_t count = std::max<int64_t>(workers, 1) * kSegmentsPerWorker;
  if (seconds < shortest * static_cast<double>(count)) {
    count = std::max<int64_t>(static_cast<int64_t>(seconds / shortest), 1);
  }
  const double average = seconds / static_cast<double>(count);
  // As much as the shortest allows, up to kTaper.
  const double taper = std::clamp(1.0 - shortest / average, 0.0, kTaper);
  std::vector<double> lengths;
  for (int64_t k = 0; k < count; ++k) {
    const double slope =
        count > 1 ? static_cast<double>(count - 1 - 2 * k) / static_cast<double>(count - 1) : 0.0;
    lengths.push_back(average * (1.0 + taper * slope));
  }
  return lengths;
}

int32_t CpusPerEncoder(int32_t height, int32_t preset) {
  // About the share that one encoder keeps 80 % busy (bench/encoder_scaling.sh, measured at
  // 576 to 2160 lines with veryfast, medium and, at 1080, ultrafast, faster and slow). Rows:
  // up to 576 lines, up to 1088, larger. Columns: ultrafast and superfast, veryfast and
  // faster, fast and medium, slow and slower ones. At veryfast the serial lookahead holds
  // a 4K encoder back as much as a 1080p one.
  constexpr int32_t kCpus[3][4] = {{2, 3, 4, 4}, {3, 4, 6, 8}, {4, 4, 8, 12}};
  const int row = height > 1088 ? 2 : height > 576 ? 1 : 0;
  const int column = preset <= NV_PRESET_SUPERFAST ? 0
                     : preset <= NV_PRESET_FASTER  ? 1
                     : preset <= NV_PRESET_MEDIUM  ? 2
                                                   : 3;
  return kCpus[row][column];
}

int32_t AutoWorkers(int32_t cpus, int32_t height, int32_t preset, double seconds, bool hardware) {
  const int32_t byCpus = cpus / CpusPerEncoder(height, preset);
  const auto byLength = static_cast<int32_t>(seconds / (2.0 * kMinSegmentSeconds));
  int32_t workers = std::min(byCpus, byLength);
  if (hardware) workers = std::min(workers, kNvencSessions);
  return workers >= 2 ? workers : 0;
}

int32_t SegmentCpus(int32_t cpus, size_t workers) {
  const auto count = static_cast<int32_t>(std::max<size_t>(workers, 1));
  return std::max((cpus + count - 1) / count, 1);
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
  std::string failure;  // the segment's job's own words
  bool cutShort = false;  // stopped while its stream's writer waited for room: it gave way
};

CParallelJob::CParallelJob(ParallelRequest r) : request(std::move(r)) {}

CParallelJob::~CParallelJob() {
  WaitForStream();
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

double CParallelJob::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::string CParallelJob::SegmentPath(size_t k) const {
  return folder + "/" + std::to_string(k) + ".mp4";
}

bool CParallelJob::Plan(std::string* why) {
  InputContextPtr input = OpenInput(request.input, why);
  if (!input) return false;
  if (input->pb == nullptr || (input->pb->seekable & AVIO_SEEKABLE_NORMAL) == 0) {
    *why = "it cannot seek";  // every segment but the first starts with a seek
    return false;
  }
  int32_t videoStreams = 0;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    videoStreams += input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? 1 : 0;
  }
  auto read = std::make_shared<CPictureIndex>();
  const CPictureIndex& index = *read;
  if (videoStreams != 1) {
    *why = "it has " + std::to_string(videoStreams) + " video streams";
    return false;
  }
  if (request.workers == kParallelAuto &&
      AutoWorkers(cpubudget::UsableCpus(), request.params.height, request.settings.preset,
                  kLongerThanAnySource, request.hardware) < 2) {
    // No length would give two workers on these CPUs: the packet scan (a read of the whole
    // file) would only delay the one stream.
    *why = kOneEncoderEnough;
    return false;
  }
  if (!read->Read(*input, -1, why)) return false;
  VLOG(6) << "Parallel timeline: " << index.Pictures().size() << " pictures indexed at "
          << Elapsed() << " s";
  const AVRational rate = input->streams[index.StreamIndex()]->r_frame_rate;
  frame = rate.num > 0 && rate.den > 0 ? AVRational{rate.den, rate.num} : AVRational{1, 25};
  // A time after a step back may name a picture before it too: the segments are cut within
  // the runs between the steps and read from a byte on, each in its run.
  if (index.StepsBack() && !RunsReadApart(*input, index, why)) {
    *why = "its clock steps back, from " + SecondsText(index.MicrosecondsAt(index.StepFrom())) +
           " to " + SecondsText(index.MicrosecondsAt(index.StepTo())) + " of the source, and " +
           *why;
    return false;
  }
  const AVRational base = index.TimeBase();
  const int64_t length = std::max<int64_t>(
      GetAVUtilApi().av_rescale_q(1, AVRational{1, 1}, base), 1);
  const double seconds = static_cast<double>(index.End() - index.First()) * base.num / base.den;
  if (request.workers == kParallelAuto) {
    request.workers = AutoWorkers(cpubudget::UsableCpus(), request.params.height,
                                  request.settings.preset, seconds, request.hardware);
    if (request.workers < 2) {
      *why = kOneEncoderEnough;
      return false;
    }
  } else if (request.hardware && request.workers > kNvencSessions) {
    VLOG(4) << "Parallel: " << kNvencSessions << " workers, the encoder sessions an adapter "
            << "allows, not " << request.workers;
    request.workers = kNvencSessions;
  }
  // Cuts where one stream's encoder puts its periodic IDR pictures cost nothing, elsewhere
  // an IDR picture where one stream may code a P picture (several times its size): see the
  // header.
  std::vector<int64_t> lengths;
  for (const double s : SegmentLengths(seconds, request.workers)) {
    lengths.push_back(static_cast<int64_t>(std::llround(s * static_cast<double>(length))));
  }
  // Moved to key pictures, a segment may come out shorter than planned, but never under
  // the second in which rate control settles.
  const int64_t shortest = length * kMinSegmentSeconds / 2;
  const int64_t period = IdrPeriod(request.params);
  const bool fixedPeriod = request.params.idrPeriod > 0 && request.params.dynamicGop == 0;
  std::vector<SegmentRange> plan;
  if (request.params.dynamicGop == 0) plan = PlanByRuns(index, lengths, shortest, period);
  if (!fixedPeriod && plan.size() < static_cast<size_t>(request.workers)) {
    std::vector<SegmentRange> any = PlanByRuns(index, lengths, shortest, 1);
    if (any.size() > plan.size()) plan = std::move(any);
  }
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
    // After a step back the stream's end is no end of the last run's times: it gets its own.
    const bool open = k + 1 == plan.size() && !index.StepsBack();
    s.times.endUs = open ? SourceRange::kOpenEnd : clock.SourceTimeUs(plan[k].end);
    if (index.StepsBack()) s.times = ReadFromBytes(index, first, s.times);
    first += plan[k].pictures;
    segments.push_back(s);
  }
  sourcePictures = first;
  sourceIndex = std::move(read);
  return true;
}

ParallelResult CParallelJob::Run() {
  began = std::chrono::steady_clock::now();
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
  jobCpus = cpubudget::UsableCpus();
  const size_t workers = std::min<size_t>(request.workers, segments.size());
  active.assign(workers, Active{});
  stitch = std::make_unique<CSegmentJoin>(StitchRequest());
  StartStream();
  segmentCpus = SegmentCpus(jobCpus, workers);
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
  if (threads.empty()) {
    WaitForStream();
    return {};
  }
  Watch();
  for (std::thread& thread : threads) thread.join();
  EndStreamWriter();  // a segment 0 that no worker began
  return Finish(stopping.load() && !oneStream);
}

void CParallelJob::Work(size_t slot) {
  for (;;) {
    const size_t k = next.fetch_add(1);
    if (k >= segments.size() || stopping.load()) return;
    if (request.segmentStarting) request.segmentStarting(k);
    RunSegment(slot, k);
    if (k == 0) EndStreamWriter();  // its stream ends once its transcoder closed it too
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
  settings.mp4Faststart = false;
  settings.mp4Fragmented = k == 0 && streaming;  // read fragment by fragment as it is made
  settings.range = segment.times;
  settings.repeatEnd = k + 1 == segments.size();
  settings.decisionCpus = jobCpus;
  settings.turnAs = request.params.container;  // the join copies the segments' display matrix
  settings.cpuBudget = segmentCpus;  // the plan's, whichever worker takes the segment
  TranscoderParams params = request.params;
  params.container = kSegmentContainer;
  try {
    VLOG(6) << "Parallel timeline: segment " << k << " (" << segment.range.pictures
            << " pictures) begins on worker " << slot << " at " << Elapsed() << " s";
    CVandrel transcoder;
    // The ticket before StopAll can see the transcoder: a Stop then cancels or ends its job,
    // where one before the ticket would be forgotten when the job begins.
    const uint64_t ticket = transcoder.ReserveJob();
    {
      std::lock_guard<std::mutex> hold(activeLock);
      segment.state = Segment::State::kRunning;
      active[slot] = Active{&transcoder, k};
    }
    if (stopping.load()) transcoder.Stop();
    const int32_t result = transcoder.TranscodeSegment(ticket, request.input, SegmentPath(k),
                                                       params, settings);
    VLOG(6) << "Parallel timeline: segment " << k << " ends at " << Elapsed() << " s";
    std::lock_guard<std::mutex> hold(activeLock);
    active[slot] = Active{};
    segment.status = transcoder.GetStatus();
    segment.failure = transcoder.Failure();
    // A stop lets a write that waits for room give way: the stream is cut short, not failed.
    segment.cutShort = result != 0 && stopping.load() && k == 0 && streaming &&
                       segment.status == kWriteFailed;
    segment.state = result != 0 && !segment.cutShort ? Segment::State::kFailed
                    : stopping.load()                ? Segment::State::kStopped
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
    if (!stopping.load() && request.stopRequested && request.stopRequested()) {
      hostStopped = true;
      StopAll();
    }
    SampleProgress();
    // Written as soon as it and every segment before it are done, while the others run.
    if (!stopping.load()) StitchFinished();
  }
}

void CParallelJob::SampleProgress() {
  std::lock_guard<std::mutex> hold(activeLock);
  {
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

JoinRequest CParallelJob::StitchRequest() const {
  JoinRequest join;
  join.source = request.input;
  join.output = request.output;
  const char* const muxer = MuxerName(request.params.container);
  join.format = muxer ? muxer : "mp4";
  join.settings = request.settings;
  join.clockFrame = frame;
  join.index = sourceIndex;
  return join;
}

bool CParallelJob::Append(size_t k, bool stopped) {
  const Segment& s = segments[k];
  const int64_t end = s.firstPicture + s.range.pictures;
  const double from = Elapsed();
  const JoinResult appended = stitch->Append(SegmentPath(k), s.firstPicture, end, stopped);
  VLOG(6) << "Parallel timeline: segment " << k << " written into the output from " << from
          << " s to " << Elapsed() << " s";
  std::error_code ignored;
  std::filesystem::remove(SegmentPath(k), ignored);  // written, or of no use any more
  return Joined(appended, stopped);
}

bool CParallelJob::Joined(const JoinResult& appended, bool stopped) {
  if (appended.status == 0) return true;
  if (stopped && appended.status == 2) {
    // It may hold no picture yet: the prefix ends with the segment before.
    VLOG(6) << "The stopped segment does not join: " << appended.message;
  } else if (appended.status == 2) {
    VLOG(4) << "One stream: the segments do not join: " << appended.message;
    oneStream = true;
  } else {
    stitchFailure = appended;
  }
  return false;
}

void CParallelJob::StitchFinished() {
  while (!oneStream && stitchFailure.status == 0 && !prefixEnds && stitched < segments.size()) {
    if (stitched == 0 && streaming) {
      if (!streamEnded.load()) return;  // still being written into the output
      if (!TakeStream()) {
        StopAll();
        return;
      }
      ++stitched;
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(activeLock);
      if (segments[stitched].state != Segment::State::kDone) return;
    }
    if (!Append(stitched, false)) {
      StopAll();  // the job ends as one stream or failed: what the workers do is lost
      return;
    }
    ++stitched;
  }
}

ParallelResult CParallelJob::Finish(bool prefix) {
  WaitForStream();
  const auto discard = [this] {
    stitch.reset();  // closes the output
    std::error_code ignored;
    std::filesystem::remove(request.output, ignored);
  };
  for (const Segment& s : segments) {
    if (s.state == Segment::State::kFailed) {
      discard();
      const size_t k = static_cast<size_t>(&s - segments.data());
      return ParallelResult{ParallelOutcome::kFailed, s.status != 0 ? s.status : 6,
                            "segment " + std::to_string(k + 1) + " of " +
                                std::to_string(segments.size()) + " (from " +
                                SecondsText(s.times.startUs) + " of the source): " +
                                (s.failure.empty() ? "its transcode failed" : s.failure)};
    }
  }
  StitchFinished();
  if (oneStream) {
    discard();
    return {};
  }
  if (stitchFailure.status == 0 && prefix && !prefixEnds && stitched < segments.size() &&
      !(stitched == 0 && streaming) && segments[stitched].state == Segment::State::kStopped) {
    // A segment stopped before its job opened its output left no file.
    std::error_code missing;
    if (std::filesystem::exists(SegmentPath(stitched), missing)) Append(stitched, true);
  }
  if (stitchFailure.status != 0) {
    discard();
    return ParallelResult{ParallelOutcome::kFailed, stitchFailure.status, stitchFailure.message};
  }
  const JoinResult closed = stitch->Close();
  VLOG(6) << "Parallel timeline: the output closed at " << Elapsed() << " s";
  if (closed.status != 0) {
    discard();
    return ParallelResult{ParallelOutcome::kFailed, closed.status, closed.message};
  }
  return ParallelResult{prefix ? ParallelOutcome::kStopped : ParallelOutcome::kDone, 0, {}};
}

void CParallelJob::StartStream() {
  const std::string path = SegmentPath(0);
  if (mkfifo(path.c_str(), 0600) != 0) {
    VLOG(6) << "Segment 0 is written into a file: no FIFO beside the output";
    return;
  }
  // Read and written at once, the pipe always has a reader (no write to it can raise
  // SIGPIPE) and a writer (the stream's reader waits for data instead of seeing its end)
  // until the segment's transcoder is over.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  // The reading end, open before the transcoder may write and close: a pipe that every
  // end has left loses what it held.
  const int reader = fd >= 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (reader < 0) {
    if (fd >= 0) close(fd);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return;
  }
  fcntl(fd, F_SETPIPE_SZ, kStreamPipeBytes);  // the default room when refused
  keeper = fd;
  streamReader = reader;
  streaming = true;
  const auto ended = [this] {
    std::lock_guard<std::mutex> hold(activeLock);
    const Segment& s = segments.front();
    if (s.state == Segment::State::kFailed || s.cutShort) return StreamEnd::kFailed;
    return s.state == Segment::State::kDone ? StreamEnd::kFinished : StreamEnd::kStopped;
  };
  const int64_t end = segments.front().range.pictures;
  try {
    streamer = std::thread([this, path, reader, end, ended] {
      streamed = stitch->AppendStream(path, reader, 0, end, ended, [this] { StopAll(); });
      if (streamed.status != 0) StopAll();  // the job ends as one stream or failed
      streamEnded = true;
    });
  } catch (const std::system_error&) {
    EndStreamWriter();
    CloseStreamReader();
    streaming = false;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

void CParallelJob::EndStreamWriter() {
  const int fd = keeper.exchange(-1);
  if (fd >= 0) close(fd);
}

void CParallelJob::CloseStreamReader() {
  if (streamReader >= 0) close(streamReader);
  streamReader = -1;
}

void CParallelJob::WaitForStream() {
  EndStreamWriter();
  if (streamer.joinable()) streamer.join();
  CloseStreamReader();
}

bool CParallelJob::TakeStream() {
  // Its end of the pipe stays open until segment 0's transcoder is over: closed now, a
  // write of a transcoder still running would find no reader.
  if (streamer.joinable()) streamer.join();
  CloseStreamReader();
  std::error_code ignored;
  std::filesystem::remove(SegmentPath(0), ignored);
  bool done = false;
  {
    std::lock_guard<std::mutex> hold(activeLock);
    done = segments.front().state == Segment::State::kDone;
  }
  if (streamed.status == 0 && !done) prefixEnds = true;  // a stopped one's prefix
  // Refused part-way, it stopped its transcoder itself: the job falls back to one stream
  // unless the host stopped it.
  return Joined(streamed, !done && hostStopped.load());
}
