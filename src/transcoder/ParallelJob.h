// One source transcoded by several segment workers side by side, joined into one output
// that is picture for picture what one stream gives.
//
// The planner cuts the source at its key pictures (read from its packets, without
// decoding) into segments that shorten towards the end (SegmentLengths). Without the
// dynamic GOP the cuts are at key pictures whose position is a multiple of the encoder's
// IDR period (the params', else x264's 250): one stream puts its IDR pictures there too, so
// a cut costs no bits and, where the host fixed the period, the output's GOP structure is
// one stream's. Unless the host fixed the period, a source whose key pictures give fewer
// such segments than workers is cut at any key picture. With the dynamic GOP (scene cuts
// on) one stream's IDR pictures follow its scene cuts, not the period, so a cut costs one
// IDR picture wherever it is, and any key picture will do. A source whose clock steps back
// is cut within each run between its steps (and at each step), each segment read from the
// byte of its key picture on, in its run (PlanByRuns, ReadFromBytes), where its format and
// its steps allow (RunsReadApart); else it runs as one stream. K workers, each on a thread of
// its own, take the segments in order. Each runs on a slice of the calling thread's
// affinity mask; every segment sizes its decoder's and encoder's threads from one share of
// the job's CPU budget fixed by the plan (SegmentCpus), so that K workers together use what
// one stream would and a segment's pictures do not depend on the worker that made them:
// the mask, a cgroup quota or VANDREL_THREADS is the whole job's, not each worker's. Each
// segment is one range job of its own transcoder (decode, convert, encode, its own encoder
// session, three frame threads per five CPUs of its share, and picture-type decisions made
// as one encoder on all the job's CPUs would make them). The first segment reaches the
// output while it is encoded: its transcoder writes a fragmented MP4 into a FIFO in a folder
// beside the output, which a thread of the job reads and writes into the output picture by
// picture (CSegmentJoin::AppendStream), so the output grows from the job's start and no
// file of it is kept; a slow output holds its encoder back through the pipe. Every later
// segment is an MP4 file in that folder, written into the output (CSegmentJoin::Append,
// without re-encoding) as soon as it and every one before it are done, while the workers
// go on, and its file is removed then: only segments done out of order, and those still
// being made, wait on disk, and the job's end writes only the last. Where no FIFO can be
// made, the first segment is a file too. The pictures get the
// times the output clock gives the whole source, every source picture once, the last one
// repeated at the very end only, decode times increasing across the joins, and the sound
// is carried once from the source. Each segment's parameter sets are checked against the
// first's before its pictures are written (the first one's are the reference); should they
// differ (the segments share the encoder's settings, which alone make them), the output,
// the first segment's pictures in it too, is removed and the job falls back to one stream,
// which writes it anew, and says so in the log. A segment after the
// first leads its encoder in with the pictures before its cut (CTranscodeJob), so that the
// comb detector and the deinterlacer meet its first picture as one stream's do.
//
// Progress is the share of the source's pictures finished. A stop ends every worker; the
// output then holds every segment up to the first unfinished one and that one's finished
// part (stopped in the first segment: what of it was written). A failed worker fails the
// job with its status, and the output is removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/OutputSettings.h"
#include "output/SegmentJoin.h"
#include "segments/PictureIndex.h"
#include "segments/SegmentPlan.h"
#include "vandrel/Vandrel.h"

class CVandrel;

struct ParallelRequest {
  std::string input;
  std::string output;
  TranscoderParams params{};
  OutputSettings settings;
  int32_t workers = 2;                  // at least 2, or kParallelAuto
  // The encoder library encodes on an adapter (NVENC), whose sessions are limited.
  bool hardware = false;
  std::function<bool()> stopRequested;  // polled; true ends every worker
  std::function<void(double)> progress;
  // Called by a worker before it begins segment k (for tests, which hold a worker there).
  std::function<void(size_t)> segmentStarting;
};

enum class ParallelOutcome {
  kOneStream,  // nothing was written: the source is better done in one stream
  kDone,
  kStopped,    // the output is the finished prefix
  kFailed,     // status and message say why
};

struct ParallelResult {
  ParallelOutcome outcome = ParallelOutcome::kOneStream;
  int32_t status = 0;
  std::string message;
};

// The shortest segment planned, in seconds: x264's rate control and lookahead settle
// within about a second, so a segment of two keeps a whole stream's quality. Moved to the
// source's key pictures, none is shorter than half of it.
inline constexpr int64_t kMinSegmentSeconds = 2;
// Segments per worker that the plan aims at. Every cut costs bits: the encoder codes
// about the first second after an IDR picture at up to three times the size of the
// pictures later on (x264 does so after its own scene cuts too), some 0.8 MB, 0.65 % of
// the output, per cut on 60 s of 1080p with film grain (14 segments instead of 6: +5.3 %;
// next to nothing on a clean source). So the plan cuts no more often than the balance
// between the workers needs.
inline constexpr int64_t kSegmentsPerWorker = 2;
// How far the first segment is longer than the average and the last shorter, as a share
// of the average.
inline constexpr double kTaper = 0.5;

// The segments' lengths in seconds, in source order, for a source of `seconds` and
// `workers` workers, which take them in that order, each the next one as it finishes:
// kSegmentsPerWorker per worker (fewer where the source is shorter than that many of
// kMinSegmentSeconds), their lengths falling in equal steps from the average plus kTaper
// of it to the average less kTaper (less where the last would be shorter than
// kMinSegmentSeconds). 60 s on 3 workers: 15, 13, 11, 9, 7, 5. The k-th and the k-th from
// the end add up to the same, so workers of one speed end together, each with one long
// and one short segment; where one goes slower, the others take the shorter ones, and the
// job ends with the shortest. Equal segments (6 of 10 s on 3 workers) left two of the
// workers idle for 1.9 s of a 12.7 s job where one segment's pictures cost 40 % more.
std::vector<double> SegmentLengths(double seconds, int32_t workers);

// The concurrent encoder sessions an NVIDIA adapter's driver allows on consumer
// adapters: the fewest any driver since 2020 allows (later ones allow more, professional
// adapters have no limit). On the hardware path the job runs no more workers than this.
inline constexpr int32_t kNvencSessions = 3;

// The workers "auto" asks for: one per `CpusPerEncoder(height, preset)` usable CPUs, as
// many as the source's length allows at two segments each of the shortest length, on the
// hardware path no more than kNvencSessions; below 2 none (one stream).
int32_t AutoWorkers(int32_t cpus, int32_t height, int32_t preset, double seconds, bool hardware);
// About how many CPUs one encoder keeps busy at that picture height and preset (NVPreset):
// x264's frame threads stop scaling there, since its lookahead and the rows each
// reference picture waits for are serial. Slower presets spend more work per picture in
// the parts that run side by side, so one encoder keeps more CPUs busy (measured by
// bench/encoder_scaling.sh).
int32_t CpusPerEncoder(int32_t height, int32_t preset);

// The CPUs every segment sizes its decoder's and encoder's threads from, whichever of
// the `workers` workers runs it: the job's `cpus` (cpubudget::UsableCpus: the affinity
// mask, a cgroup quota or VANDREL_THREADS) divided among them, rounded up, at least one.
// One value for the whole plan: x264's output follows its thread count, so a segment's
// pictures must not depend on which worker took it (the output is the same from run to
// run). From it a segment's decoder takes one frame thread per three CPUs, its x264 three
// per five (both rounded up; the decoder, lookahead and picture path keep the rest busy),
// its scalers and deinterlacer one slice thread per CPU. Memory per worker at 1080p
// veryfast: about 200 MB, most of it the pictures x264's lookahead and B pictures decide
// on, and 27 MB per frame thread: AutoWorkers' 3 workers on 15 CPUs peak at about 1.05 of
// ffmpeg's memory on the same job, and each worker more adds about 275 MB.
int32_t SegmentCpus(int32_t cpus, size_t workers);

class CParallelJob {
 public:
  explicit CParallelJob(ParallelRequest request);
  ~CParallelJob();
  CParallelJob(const CParallelJob&) = delete;
  CParallelJob& operator=(const CParallelJob&) = delete;

  ParallelResult Run();

 private:
  struct Segment;

  bool Plan(std::string* why);
  void Work(size_t slot);
  void RunSegment(size_t slot, size_t k);
  // Polls progress and the stop request until every worker has ended.
  void Watch();
  void SampleProgress();
  void StopAll();
  JoinRequest StitchRequest() const;
  // Writes every done segment from `stitched` on into the output, in order, up to the first
  // one not done.
  void StitchFinished();
  // Writes segment k into the output and removes its file; false when it did not join
  // (then `oneStream` or `stitchFailure` says why, unless it is the `stopped` one).
  bool Append(size_t k, bool stopped);
  // What Append does with the join's answer.
  bool Joined(const JoinResult& appended, bool stopped);
  // Makes segment 0's path a FIFO and starts the thread that writes what comes through it
  // into the output (CSegmentJoin::AppendStream); without a FIFO segment 0 is a file too.
  void StartStream();
  // Closes the job's own end of segment 0's pipe: once its transcoder has closed its end
  // too, the stream ends.
  void EndStreamWriter();
  void CloseStreamReader();
  void WaitForStream();
  // After the streaming thread has ended: what became of segment 0 (as Append).
  bool TakeStream();
  // After the workers: the rest of the output, or none when the job failed or falls back.
  ParallelResult Finish(bool prefix);
  std::string SegmentPath(size_t k) const;
  // Seconds since Run began, for the log's lines of the job's timeline (level 6).
  double Elapsed() const;

  ParallelRequest request;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::vector<Segment> segments;
  int64_t sourcePictures = 0;
  int32_t jobCpus = 0;  // before the workers' shares
  std::shared_ptr<const CPictureIndex> sourceIndex;  // read once, for the plan and the join
  AVRational frame{1, 25};  // a nominal picture's duration, for the output clock
  std::string folder;  // beside the output; removed with everything in it
  std::atomic<size_t> next{0};
  std::atomic<size_t> running{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> hostStopped{false};  // the stop was the host's, not the job's own
  std::mutex activeLock;  // guards `active` and every segment's state
  struct Active {
    CVandrel* transcoder = nullptr;  // of the slot's segment, or null
    size_t segment = 0;
  };
  std::vector<Active> active;  // per worker slot
  // Used by the job's own thread only.
  std::unique_ptr<CSegmentJoin> stitch;
  size_t stitched = 0;  // segments written into the output
  bool oneStream = false;  // the segments do not join: the job runs as one stream
  JoinResult stitchFailure;
  int32_t segmentCpus = 0;  // every segment's share (SegmentCpus)
  // Segment 0 streamed: its FIFO, the job's ends of it (one read and write, held until its
  // transcoder is over) and the thread that joins it into the output while it is made,
  // which alone uses `stitch` until it has ended.
  bool streaming = false;
  std::atomic<int> keeper{-1};
  int streamReader = -1;  // the pipe's read end, which the thread reads; the job closes it
  std::thread streamer;
  std::atomic<bool> streamEnded{false};
  JoinResult streamed;  // its result, read once the thread has ended
  bool prefixEnds = false;  // the output ends with a stopped segment 0's prefix
};
