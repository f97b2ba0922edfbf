// The transcoder object behind IVideoTranscoder. It owns the decoder, the encoder and the
// converter that every job of the object uses, the job's settings, and the state that the
// host polls.
//
// Threads: the host's threads call the operations; each Start runs one job on a worker
// thread of its own (std::thread, joined by a later Start or by the destructor, never
// detached). Locks: the job lock (re-entrant) is held by a job for its whole length and
// taken by the setters and, only to wait, by Stop; the stop, progress and status locks each
// guard their own values for single reads and writes, and no thread holds two of them. The
// polling operations never wait for the job lock.
//
// A started job that has not begun yet counts as pending: IsFinished answers false for it,
// and a Stop before it begins cancels it (it then does nothing at all). The destructor stops
// a running job and waits for every worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "decoder/FrameConverter.h"
#include "decoder/VideoDecoder.h"
#include "encoder/VideoEncoder.h"
#include "extension/Extension.h"
#include "support/CriticalSection.h"
#include "vandrel/Vandrel.h"

class CTranscodeJob;

// The longest path stored, in UTF-8 bytes with the terminating zero; a longer one (or one
// that is not UTF-16) is stored empty, and the job that would use it fails saying why.
inline constexpr size_t kMaxPathBytes = 1024;

class CVandrel final : public IVideoTranscoder {
 public:
  // May throw an AVException pointer when FFmpeg cannot be bound.
  CVandrel();
  ~CVandrel() override;
  CVandrel(const CVandrel&) = delete;
  CVandrel& operator=(const CVandrel&) = delete;

  int32_t SetOutputFile(const char16_t* path) override;
  int32_t SetInputFile(const char16_t* path) override;
  int32_t SetParams(const TranscoderParams* params) override;
  int32_t GetDefaultParams(TranscoderParams* params) override;
  int32_t Start() override;
  int32_t Stop() override;
  int32_t GetProgress(double* progress) override;
  int32_t GetStatus() override;
  bool IsFinished() override;

  // Runs one job on the calling thread, as a worker of Start does, and returns its result
  // (0, or 0x80004005 when a step failed).
  int32_t Transcode();
  // A ticket for one TranscodeSegment job: a Stop after it was issued cancels that job
  // before it begins (it then returns 0 and writes nothing) or stops it once begun. A
  // caller that lets another thread Stop this object takes the ticket first, so that no
  // Stop can fall between the two and be forgotten when the job begins.
  uint64_t ReserveJob() { return IssueTicket(); }
  // Runs job `ticket` on the calling thread as Transcode does, with these paths, params and
  // settings in place of the object's own: one segment of a parallel job.
  int32_t TranscodeSegment(uint64_t ticket, const std::string& input, const std::string& output,
                           const TranscoderParams& params, const OutputSettings& settings);
  // Why the last job failed, as its log said it; "" while none has failed.
  std::string Failure();
  // The adapter query of GetCUDAInfo, on this object's encoder; reads only.
  bool GetGPUInfo(char* name, uint32_t* score);

  // The paths as stored (UTF-8).
  std::string InputPath();
  std::string OutputPath();

  // The host extension of this object (VandrelGetExtension); lives as long as the object.
  CExtension& Extension() { return extension; }

 private:
  friend class CTranscodeJob;

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};  // set by the worker as its last action
  };

  // Called by a job right after it took the job lock: false when a Stop cancelled the job
  // before it began; otherwise the job counts as begun and the stop flag is cleared.
  bool BeginJob(uint64_t ticket);
  // Called by a job as its last step under the job lock, once its output is closed.
  void EndJob();
  uint64_t IssueTicket();
  int32_t RunJob(uint64_t ticket, const OutputSettings& settings);
  // Joins the workers that have finished; the caller holds workersLock.
  void ReapFinishedWorkers();

  void SetStopFlag();
  bool ReadStopFlag();
  // FFmpeg's interrupt callback on the input: non-zero once the stop flag is set, so that
  // a read waiting for data ends when the host stops the job.
  static int StopRequested(void* self);
  // The output's interrupt callback: non-zero once the host has called Stop (or the object
  // is going) during the current job. The job's own end sets the stop flag too, before its
  // trailer, and that must not cut the trailer short.
  static int HostStopRequested(void* self);
  void SetProgress(double value);
  void SetStatus(int32_t value);
  void SetFailure(const std::string& text);

  std::mutex workersLock;
  std::list<Worker> workers;  // list: a worker keeps a reference to its own record

  CCriticalSection jobLock;

  std::mutex stopLock;
  bool stopFlag = true;
  uint64_t ticketsIssued = 0;   // jobs ever started
  uint64_t cancelledBelow = 0;  // tickets below this were stopped before they began
  int32_t pendingJobs = 0;      // started, not yet begun, not cancelled
  bool jobActive = false;       // a job has begun and not yet closed its output
  bool hostStopped = false;     // Stop was called since the current job began

  std::mutex progressLock;
  double progress = 0.0;

  std::mutex statusLock;
  int32_t status = 0;
  std::string failure;  // see Failure

  std::string inputPath;
  std::string outputPath;
  std::string inputPathProblem;   // why the host's input path was not stored, "" when it was
  std::string outputPathProblem;
  TranscoderParams params{};

  CVideoDecoder decoder;
  CVideoEncoder encoder;
  CFrameConverter converter;
  CExtension extension;
};
