/*
 * Runs transcodes for a host that polls them: Start gives a job its own thread, Transcode uses the
 * caller's. Both take a ticket and end in CTranscodeJob::Run, which holds jobLock throughout, so
 * one object runs one job at a time. Stop flags, tickets and job counts share stopLock; progress
 * and status have their own locks, so reading them does not wait for a job. Paths and params are
 * read when the job runs, the options when Start is called.
 */
#include "transcoder/Vandrel.h"

#include <cstring>
#include <system_error>

#include "support/FFmpegApi.h"
#include "support/Log.h"
#include "support/Platform.h"
#include "transcoder/TranscodeJob.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "VideoTranscoder";

// The size is already a multiple of 16, so RoundToMultipleOf16 keeps it.
void FillDefaults(TranscoderParams* p) {
  std::memset(p, 0, sizeof *p);
  p->profile = 1;
  p->width = 320;
  p->height = 240;
  p->aspectX = 1;
  p->aspectY = 1;
  p->deinterlace = 1;
  p->deblockMode = 1;
  p->peakBitrate = 6000000;
}
}  // namespace

CVandrel::CVandrel() {
  EnsureFFmpegRegistered();
  FillDefaults(&params);
  decoder.SetInterrupt(AVIOInterruptCB{&CVandrel::StopRequested, this});
  encoder.outputInterrupt = AVIOInterruptCB{&CVandrel::HostStopRequested, this};
  VLOG(7) << "CVandrel constructed";
  // IsFinished needs this flag, so an object that has had no job counts as finished.
  SetStopFlag();
}

CVandrel::~CVandrel() {
  VLOG(7) << "~CVandrel";
  // A running job uses the members; stop it (and cancel the pending ones) first.
  Stop();
  std::lock_guard<std::mutex> hold(workersLock);
  // Even a cancelled worker has to be joined: destroying a joinable std::thread terminates the
  // process.
  for (Worker& worker : workers) worker.thread.join();
  workers.clear();
}

// Waits for a running job to end. A conversion problem is stored, not returned; OpenFiles later
// reports it as status 3.
int32_t CVandrel::SetOutputFile(const char16_t* path) {
  CCriticalSection::Lock hold(jobLock);
  Utf8Conversion converted = ConvertUtf16(path, kMaxPathBytes);
  outputPath = std::move(converted.text);
  outputPathProblem = std::move(converted.problem);
  return 0;
}

int32_t CVandrel::SetInputFile(const char16_t* path) {
  CCriticalSection::Lock hold(jobLock);
  Utf8Conversion converted = ConvertUtf16(path, kMaxPathBytes);
  inputPath = std::move(converted.text);
  inputPathProblem = std::move(converted.problem);
  return 0;
}

// Null pointers from the host are ignored rather than followed: no host call may crash the
// library. The params then stay, and nothing is stored.
int32_t CVandrel::SetParams(const TranscoderParams* p) {
  if (!p) return 0;
  CCriticalSection::Lock hold(jobLock);
  std::memcpy(&params, p, sizeof params);
  return 0;
}

int32_t CVandrel::GetDefaultParams(TranscoderParams* p) {
  if (p) FillDefaults(p);
  return 0;
}

int32_t CVandrel::Start() {
  std::lock_guard<std::mutex> hold(workersLock);
  ReapFinishedWorkers();
  const uint64_t ticket = IssueTicket();
  const OutputSettings settings = extension.Options().Snapshot();  // this Start's options
  // The thread keeps a reference to this element, so the container must not move it when others
  // come or go.
  Worker& worker = workers.emplace_back();
  try {
    worker.thread = std::thread([this, ticket, settings, &worker] {
      RunJob(ticket, settings);
      worker.done = true;
    });
  } catch (const std::system_error&) {
    // No thread: the job never begins, so it must not count as pending.
    workers.pop_back();
    std::lock_guard<std::mutex> stop(stopLock);
    // A Stop since the ticket was issued has already zeroed the count, this job included.
    if (ticket >= cancelledBelow) --pendingJobs;
  }
  return 0;
}

int32_t CVandrel::Stop() {
  {
    std::lock_guard<std::mutex> hold(stopLock);
    stopFlag = true;
    hostStopped = true;
    // With tickets 0 to 2 issued this becomes 3: BeginJob refuses those three, and the next Start
    // gets 3 and runs.
    cancelledBelow = ticketsIssued;
    pendingJobs = 0;
  }
  // Taken after stopLock is released, since the running job needs that lock to see the flag and
  // end.
  CCriticalSection::Lock wait(jobLock);
  return 0;
}

int32_t CVandrel::GetProgress(double* value) {
  double current;
  {
    std::lock_guard<std::mutex> hold(progressLock);
    current = progress;
  }
  if (value) *value = current;
  return 0;
}

int32_t CVandrel::GetStatus() {
  std::lock_guard<std::mutex> hold(statusLock);
  return status;
}

bool CVandrel::IsFinished() {
  {
    std::lock_guard<std::mutex> hold(stopLock);
    // A job that is still ending may have set the stop flag before writing its trailer:
    // it counts as finished only once its output is closed.
    if (!stopFlag || pendingJobs > 0 || jobActive) return false;
  }
  return encoder.QueuedFrames() == 0;
}

int32_t CVandrel::Transcode() { return RunJob(IssueTicket(), extension.Options().Snapshot()); }

// The ticket must come from this object's IssueTicket, beforehand, so that a Stop before the
// segment begins cancels it.
int32_t CVandrel::TranscodeSegment(uint64_t ticket, const std::string& input,
                                   const std::string& output, const TranscoderParams& p,
                                   const OutputSettings& settings) {
  {
    CCriticalSection::Lock hold(jobLock);
    inputPath = input;
    outputPath = output;
    params = p;
  }
  return RunJob(ticket, settings);
}

bool CVandrel::GetGPUInfo(char* name, uint32_t* score) { return encoder.GetGPUInfo(name, score); }

std::string CVandrel::InputPath() {
  CCriticalSection::Lock hold(jobLock);
  return inputPath;
}

std::string CVandrel::OutputPath() {
  CCriticalSection::Lock hold(jobLock);
  return outputPath;
}

uint64_t CVandrel::IssueTicket() {
  std::lock_guard<std::mutex> hold(stopLock);
  ++pendingJobs;
  return ticketsIssued++;
}

// Checks the ticket and clears the flags under one lock: a Stop comes either before, and cancels
// the ticket, or after, and its flag stays set. A refused job needs no EndJob.
bool CVandrel::BeginJob(uint64_t ticket) {
  std::lock_guard<std::mutex> hold(stopLock);
  if (ticket < cancelledBelow) return false;
  --pendingJobs;
  stopFlag = false;
  hostStopped = false;
  jobActive = true;
  return true;
}

void CVandrel::EndJob() {
  std::lock_guard<std::mutex> hold(stopLock);
  jobActive = false;
}

int32_t CVandrel::RunJob(uint64_t ticket, const OutputSettings& settings) {
  CTranscodeJob job(*this, ticket, settings);
  return job.Run();
}

// The caller holds workersLock. Setting done is the thread's last step, so these joins are short.
void CVandrel::ReapFinishedWorkers() {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->done) {
      it->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

void CVandrel::SetStopFlag() {
  std::lock_guard<std::mutex> hold(stopLock);
  stopFlag = true;
}

bool CVandrel::ReadStopFlag() {
  std::lock_guard<std::mutex> hold(stopLock);
  return stopFlag;
}

int CVandrel::StopRequested(void* self) {
  return static_cast<CVandrel*>(self)->ReadStopFlag() ? 1 : 0;
}

// Guards the output, where stopFlag would not do: Encode sets that itself before the last frames
// and the trailer are written, and they would be interrupted.
int CVandrel::HostStopRequested(void* self) {
  auto& object = *static_cast<CVandrel*>(self);
  std::lock_guard<std::mutex> hold(object.stopLock);
  return object.hostStopped ? 1 : 0;
}

void CVandrel::SetProgress(double value) {
  std::lock_guard<std::mutex> hold(progressLock);
  progress = value;
}

void CVandrel::SetStatus(int32_t value) {
  std::lock_guard<std::mutex> hold(statusLock);
  status = value;
}

std::string CVandrel::Failure() {
  std::lock_guard<std::mutex> hold(statusLock);
  return failure;
}

void CVandrel::SetFailure(const std::string& text) {
  std::lock_guard<std::mutex> hold(statusLock);
  failure = text;
}
