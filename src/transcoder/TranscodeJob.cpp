#include "transcoder/TranscodeJob.h"

#include <algorithm>
#include <array>
#include <limits>
#include <filesystem>
#include <optional>

#include "audio/AudioCarrier.h"
#include "output/MuxerName.h"
#include "output/OutputSetup.h"
#include "support/Log.h"
#include "support/NvEncLibrary.h"
#include "support/Platform.h"
#include "transcoder/ParallelJob.h"
#include "transcoder/SameFile.h"
#include "transcoder/Vandrel.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "VideoTranscoder";

constexpr uint32_t kSampleIntervalMs = 200;
// Whether a range of this stream is led in. Only a stream that may hold interlaced pictures
// needs it: the first picture of one whose container or codec says it is progressive is
// judged progressive without a lead-in, as its pictures should be, and the range is spared
// the decoding of the key interval before its start (where the start is a key picture, the
// pictures before it are decoded from the key picture before that). Combing in a stream
// that calls itself progressive (telecine coded as frames) is then missed at the range's
// first picture only.
bool LeadsIn(const TranscoderParams& params, const AVFormatContext* input, int32_t stream) {
  if (params.deinterlace == 0 || input == nullptr || stream < 0 ||
      static_cast<unsigned>(stream) >= input->nb_streams) {
    return false;
  }
  return input->streams[stream]->codecpar->field_order != AV_FIELD_PROGRESSIVE;
}

constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();  // AV_NOPTS_VALUE

// The host's values are not checked, so products and differences may leave the range;
// they wrap (products) or saturate (timestamps) instead of being undefined.
int32_t WrappingProduct(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

int64_t SaturatingDifference(int64_t a, int64_t b) {
  int64_t d;
  if (!__builtin_sub_overflow(a, b, &d)) return d;
  return a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSum(int64_t a, int64_t b) {
  int64_t s;
  if (!__builtin_add_overflow(a, b, &s)) return s;
  return std::numeric_limits<int64_t>::max();  // only called with b > 0
}

// Hands the decoder's other packets to the job's audio while it lives.
class PacketSinkScope {
 public:
  PacketSinkScope(CVideoDecoder& d, CAudioCarrier& audio) : decoder(d) {
    decoder.otherPackets = [&audio](const AVPacket& packet) { audio.Take(packet); };
  }
  ~PacketSinkScope() { decoder.otherPackets = nullptr; }
  PacketSinkScope(const PacketSinkScope&) = delete;
  PacketSinkScope& operator=(const PacketSinkScope&) = delete;

 private:
  CVideoDecoder& decoder;
};
}  // namespace

int32_t RoundToMultipleOf16(int32_t value) {
  const int64_t v = value;
  const int64_t up = (v + 15) & ~int64_t{15};
  const int64_t rounded = (up - v < 16 - (up - v)) ? up : up - 16;
  return static_cast<int32_t>(rounded);
}

int32_t RoundToEven(int32_t value) { return value & ~int32_t{1}; }

bool ProfileCode(int32_t profile, int32_t* code) {
  switch (profile) {
    case 0: *code = 0xFF42; return true;  // Baseline
    case 1: *code = 0xFF4D; return true;  // Main
    case 2: *code = 0xFF64; return true;  // High
    default: return false;
  }
}

CTranscodeJob::CTranscodeJob(CVandrel& o, uint64_t t, const OutputSettings& s)
    : owner(o), ticket(t), settings(s) {}

int32_t CTranscodeJob::Run() {
  VLOG(7) << "Transcoder Started...";
  CCriticalSection::Lock hold(owner.jobLock);
  if (!owner.BeginJob(ticket)) return 0;  // stopped before it began: nothing to do
  Reset();
  if (RunParallel()) {
    owner.EndJob();
    return result;
  }
  OpenFiles();
  ChooseStream();
  CAudioCarrier carrier(result == 0 ? owner.decoder.InputContext() : nullptr,
                        AudioSettingsOf(settings));
  audio = &carrier;
  const PacketSinkScope sink(owner.decoder, carrier);
  const COutputSetup outputSetup(owner.encoder, owner.decoder.InputContext(), stream.streamIndex,
                                 settings, &carrier);
  // Without its files the job has nothing to configure: the stream's values would be
  // zeros, and their refusals would hide the failure that matters.
  if (result == 0 && !stopped) {
    ConfigureEncoder();
    SetEncoderParams();
    ConfigureConverter();
  }
  if (result == 0 && !stopped) {
    Encode();
  } else {
    // Nothing is on disk yet; this frees an output context that OpenOutput did create.
    owner.encoder.CloseOutput();
  }
  owner.decoder.Close();
  // An idle object keeps nothing of the job: no encoder threads, no pictures, no frames.
  owner.encoder.ReleaseSession();
  owner.converter.Release();
  audio = nullptr;
  owner.EndJob();
  return result;
}

void CTranscodeJob::Fail(int32_t code, const char* message, const std::string& detail) {
  owner.SetStatus(code);
  owner.SetFailure(message + detail);
  VLOG(3) << message << detail;
  owner.SetStopFlag();
  result = kJobFailed;
}

// Status 6, in words that say whether the encoder or the output failed.
void CTranscodeJob::FailEncoding() {
  Fail(6, owner.encoder.OutputFailed() ? "Writing the output failed" : "Cuda encoder fail");
}

void CTranscodeJob::Reset() {
  // BeginJob has cleared the stop flag already, atomically with the pending-job check.
  owner.SetProgress(0.0);
  owner.SetStatus(0);
  owner.SetFailure("");
}

namespace {
// Why a job that asks for parallel segments runs as one stream; null when nothing keeps it
// from them.
const char* OneStreamReason(const OutputSettings& s, const TranscoderParams& params,
                            const std::string& input, const std::string& output) {
  // One stream fails it with its own status and message; segments would write an MP4.
  if (MuxerName(params.container) == nullptr) return "the params name no container";
  if (!s.range.IsWhole()) return "a range runs as one stream";
  if (s.mp4Faststart || s.mp4Fragmented) return "faststart and fragments run as one stream";
  std::error_code error;
  // A pipe, a FIFO or a device cannot be read more than once, nor sought.
  if (!std::filesystem::is_regular_file(input, error)) return "the input is not a file";
  if (IsSameFile(input, output)) return "the output is the input";
  return nullptr;
}
}  // namespace

bool CTranscodeJob::RunParallel() {
  if (settings.parallel == kParallelOff || settings.parallel == 1) return false;
  if (const char* why = OneStreamReason(settings, owner.params, owner.inputPath, owner.outputPath)) {
    VLOG(4) << "One stream: " << why;
    return false;
  }
  ParallelRequest request;
  request.input = owner.inputPath;
  request.output = owner.outputPath;
  request.params = owner.params;
  request.settings = settings;
  request.workers = settings.parallel;
  request.hardware = owner.encoder.HardwareAdapters() > 0;
  request.stopRequested = [this] { return owner.ReadStopFlag(); };
  request.progress = [this](double value) { owner.SetProgress(value); };
  CParallelJob job(std::move(request));
  const ParallelResult done = job.Run();
  if (done.outcome == ParallelOutcome::kOneStream) return false;
  if (done.outcome == ParallelOutcome::kFailed) {
    Fail(done.status, "Parallel transcode failed: ", done.message);
  } else if (done.outcome == ParallelOutcome::kDone) {
    owner.SetProgress(1.0);
  }
  owner.SetStopFlag();
  return true;
}

void CTranscodeJob::OpenFiles() {
  if (!owner.inputPathProblem.empty()) {
    Fail(2, "Wrong input file: the path ", owner.inputPathProblem);
    return;
  }
  if (!owner.outputPathProblem.empty()) {
    Fail(3, "Wrong output file: the path ", owner.outputPathProblem);
    return;
  }
  if (settings.range.IsEmpty()) {
    Fail(2, "The range holds no time: it ends at or before its start");
    return;
  }
  // Opening the output truncates it: when it is the input, neither is opened.
  if (IsSameFile(owner.inputPath, owner.outputPath)) {
    Fail(3, "Output file is the input file: ", owner.outputPath + " is " + owner.inputPath);
    return;
  }
  const bool opened = owner.decoder.OpenInput(owner.inputPath.c_str());
  // A stop while the input was still being opened (its reads interrupted, whatever they
  // left) ends the job as a stop does: nothing has failed, and no output is made.
  if (owner.ReadStopFlag()) {
    VLOG(6) << "Stop encoding signal received";
    stopped = true;
    return;
  }
  if (!opened) Fail(2, "Wrong input file ", owner.inputPath);
  if (!owner.encoder.IsAvailable() && !DetectHWEncoder()) {
    // The output cannot be set up then; this says why: the encoder library was not bound
    // (the line names it, and the symbol or the loader's reason), or it offers no encoder.
    const std::string unbound = NvEncBindingFailure();
    VLOG(3) << "No H.264 encoder: "
            << (unbound.empty() ? std::string(kNvEncLibrary) + " offers none" : unbound);
  }
  const char* const muxer = MuxerName(owner.params.container);
  if (!muxer) {
    Fail(3, "Unknown format file ", owner.outputPath);
  } else if (!owner.encoder.OpenOutput(owner.outputPath.c_str(), muxer)) {
    Fail(3, "Wrong output format ", std::string(muxer) + " file " + owner.outputPath);
  }
}

// The stream whose container index the params name, else the last listed video stream.
void CTranscodeJob::ChooseStream() {
  const int32_t count = owner.decoder.GetStreamCount();
  for (int32_t i = 0; i < count; ++i) {
    owner.decoder.GetStreamInfo(i, &stream);
    if (stream.streamIndex == owner.params.streamIndex) break;
  }
}

void CTranscodeJob::ConfigureEncoder() {
  const TranscoderParams& p = owner.params;
  CVideoEncoder& encoder = owner.encoder;
  ChooseTurn();
  const auto round = settings.exactSize ? RoundToEven : RoundToMultipleOf16;
  const int32_t width = round(p.width);
  const int32_t height = round(p.height);
  AVRational aspect = stream.sampleAspect;
  if (aspect.num == 0) aspect = AVRational{1, 1};
  const int32_t aspectX = WrappingProduct(p.aspectX, aspect.num);
  const int32_t aspectY = WrappingProduct(p.aspectY, aspect.den);
  // The host's size and aspect are those of the pictures as stored; turned pictures are
  // that size and shape turned.
  if (turn.SwapsSides()) {
    encoder.SetOutputSize(height, width);
    encoder.SetAspectRatio(aspectY, aspectX);
  } else {
    encoder.SetOutputSize(width, height);
    encoder.SetAspectRatio(aspectX, aspectY);
  }
  encoder.SetFrameRate(stream.frameRate.num, stream.frameRate.den);
  encoder.SetAvgBitrate(p.avgBitrate);
  encoder.SetPeakBitrate(p.peakBitrate);
  encoder.SetPInterval(p.bFrames);
  encoder.inputTimeBase = stream.timeBase;
}

// A container that holds a display matrix (MP4) gets the source's, and the pictures keep
// their stored orientation; in the others (Matroska and FLV, as FFmpeg writes them) the
// pictures themselves are turned, so that every player shows them upright.
void CTranscodeJob::ChooseTurn() {
  const PictureTurn shown = owner.decoder.GetTurn(stream.streamIndex);
  const int32_t container = settings.turnAs >= 0 ? settings.turnAs : owner.params.container;
  const bool matrixHeld = container == 0;
  turn = matrixHeld ? PictureTurn{} : shown;
  owner.encoder.SetDisplayTurn(matrixHeld ? shown : PictureTurn{});
}

namespace {
// The encoder's smallest quantisers for I, P and B pictures (rate control mode 3); none
// when the host asked for no floor.
std::optional<std::array<int32_t, 3>> QuantiserLevels(const TranscoderParams& p,
                                                      const OutputSettings& settings) {
  if (settings.qpMinimum == 0) return std::nullopt;
  if (settings.qpMinimum > 0) {
    return std::array<int32_t, 3>{settings.qpMinimum, settings.qpMinimum, settings.qpMinimum};
  }
  // The levels are made for the default quality 23: a better quality asked for moves them
  // down by as much, or they would stop the encoder short of it (quality 5 would come out
  // as quality 12 does).
  const int32_t lower =
      p.avgBitrate == 0 ? std::max(0, OutputSettings{}.quality - settings.quality) : 0;
  return std::array<int32_t, 3>{std::max(0, 21 - lower), std::max(0, 24 - lower),
                                std::max(0, 28 - lower)};
}
}  // namespace

void SetCodingParams(CVideoEncoder& encoder, const TranscoderParams& p,
                     const OutputSettings& settings) {
  int32_t profile = 0;
  if (ProfileCode(p.profile, &profile)) encoder.SetParam(NVVE_PROFILE_LEVEL, profile);
  const auto levels = QuantiserLevels(p, settings);
  if (levels && encoder.SetParam(NVVE_RC_TYPE, 3)) {
    encoder.SetParam(NVVE_QP_LEVEL_INTRA, (*levels)[0]);
    encoder.SetParam(NVVE_QP_LEVEL_INTER_P, (*levels)[1]);
    encoder.SetParam(NVVE_QP_LEVEL_INTER_B, (*levels)[2]);
  } else {
    encoder.SetParam(NVVE_RC_TYPE, 1);
  }
  encoder.SetParam(NVVE_DYNAMIC_GOP, p.dynamicGop);
  encoder.SetParam(NVVE_IDR_PERIOD, p.idrPeriod);
  encoder.SetParam(NVVE_DEBLOCK_MODE, p.deblockMode);
  encoder.SetParam(NVVE_SET_DEINTERLACE, p.deinterlace != 0 ? 1 : 0);
}

// Quality, preset and tune go to the encoder only when the host chose other values than
// the defaults, which are the encoder library's own: an encoder library without these
// ids then sees exactly the calls it saw before them.
void CTranscodeJob::SetEffortParams() {
  const OutputSettings defaults;
  const struct {
    NVParamId id;
    int32_t value;
    int32_t byDefault;
  } effort[] = {{NVVE_QUALITY, settings.quality, defaults.quality},
                {NVVE_PRESET, settings.preset, defaults.preset},
                {NVVE_TUNE, settings.tune, defaults.tune},
                {NVVE_DECISION_CPUS, settings.decisionCpus, defaults.decisionCpus},
                {NVVE_CPU_BUDGET, settings.cpuBudget, defaults.cpuBudget}};
  for (const auto& param : effort) {
    if (param.value != param.byDefault && !owner.encoder.SetParam(param.id, param.value)) {
      VLOG(3) << "The encoder refused parameter " << param.id << " = " << param.value;
    }
  }
}

void CTranscodeJob::SetEncoderParams() {
  SetCodingParams(owner.encoder, owner.params, settings);
  SetEffortParams();
}

void CTranscodeJob::ConfigureConverter() {
  const TranscoderParams& p = owner.params;
  owner.converter.SetTurn(turn);
  owner.converter.Configure(stream.pixelFormat, stream.width, stream.height, p.padTop,
                            p.padBottom, p.padLeft, p.padRight);
  owner.encoder.SetInputSize(owner.converter.GetOutputWidth(), owner.converter.GetOutputHeight());
  // The output says what its samples are: the source's description, as the conversion
  // leaves it.
  owner.encoder.SetColour(
      owner.converter.OutputColour(owner.decoder.GetColour(stream.streamIndex)));
}

void CTranscodeJob::Encode() {
  owner.decoder.SetRange(settings.range);
  owner.decoder.SetCpuBudget(settings.cpuBudget);
  // What the encoder's picture preparation carries from picture to picture (the comb
  // detector's previous picture and verdict, the deinterlacer's previous picture) is, at a
  // range's first picture, what it would be in the middle of the whole source: a range
  // joined after the one before it (a segment) is deinterlaced at the join as one stream
  // is, and a progressive one is left alone there as it is everywhere.
  const bool leadsIn = LeadsIn(owner.params, owner.decoder.InputContext(), stream.streamIndex);
  owner.decoder.SetLeadIn(leadsIn ? kLeadInPictures : 0);
  if (!owner.decoder.InitDecoder(stream.streamIndex)) {
    Fail(4, "Init Decoder fail");
  } else if (!owner.decoder.RangeHasPicture()) {
    // Nothing is on disk yet, and nothing is made: an existing output stays as it was. A
    // stop while the first picture was looked for is no failure.
    if (!owner.ReadStopFlag()) {
      Fail(2, settings.range.IsWhole() ? "No picture could be decoded from input "
                                       : "No picture of the input in the range: ",
           owner.inputPath);
    }
    owner.encoder.CloseOutput();
    return;
  }
  MeasureRange();
  const int32_t leadIn = owner.decoder.LeadInPictures();
  if (leadIn > 0 && !owner.encoder.SetLeadIn(leadIn)) owner.decoder.DropLeadIn();
  if (!owner.encoder.InitEncoder(owner.converter.GetSurfaceFormat()))
    Fail(5, "Init Cuda encoder fail");
  LeadIn();
  // With audio, every stream's packets go through FFmpeg's interleaving; without, the
  // pictures are written as they come, as they always were.
  owner.encoder.interleaved = audio->Carries();
  audio->Start([this](AVPacket& packet) { return owner.encoder.WriteOtherPacket(packet); });
  startTime = MilliClock();
  sampleTime = startTime;
  // With the lines of a parallel job's timeline: where the set-up (opening, the seek, the
  // lead-in) ends and the encoding begins.
  VLOG(6) << "Encoding into " << owner.outputPath << " begins";
  if (result == 0) Loop();
  VLOG(6) << "[+++TET: " << static_cast<double>(sampleTime - startTime) / 1000.0 << "]";
  owner.SetStopFlag();
  owner.encoder.WriteFrames();
  audio->Finish(owner.encoder.WrittenEnd(), owner.encoder.OutputTimeBase());
  // A trailer that could not be written (a full device) loses what the muxer held back:
  // that is an encoding failure, not a success. Stop returns after it is reported.
  if (!owner.encoder.CloseOutput() && result == 0) Fail(6, "Writing the output failed");
  // A job that read its source to the end is done, whatever its last sample said.
  if (result == 0 && streamEnded) owner.SetProgress(1.0);
}

// Hands the encoder the lead-in pictures the decoder kept, oldest first.
void CTranscodeJob::LeadIn() {
  if (result == 0 && owner.decoder.LeadInPictures() > 0) {
    VLOG(6) << "The encoder is led in by the " << owner.decoder.LeadInPictures()
            << " pictures before the range";
  }
  while (result == 0 && owner.decoder.TakeLeadIn(owner.converter)) {
    if (!owner.encoder.LeadIn(owner.converter)) FailEncoding();
  }
  owner.decoder.DropLeadIn();
}

// Progress counts the part of the stream that the range keeps. A stream without a start
// time counts from 0, so that its first step is not enormous.
void CTranscodeJob::MeasureRange() {
  const int64_t streamStart = stream.startTime == kNoTimestamp ? 0 : stream.startTime;
  progressStart = streamStart;
  progressLength = stream.duration;
  const CPictureRange& range = owner.decoder.Range();
  if (range.Range().IsWhole()) return;
  // A range read from a byte on may lie before the stream's start time, after a step back.
  const int64_t rangeStart = range.ToTimestamp(range.Range().startUs);
  progressStart = range.Range().ByBytes() ? rangeStart : std::max(streamStart, rangeStart);
  int64_t end = stream.duration > 0 ? SaturatingSum(streamStart, stream.duration) : kNoTimestamp;
  if (range.Range().endUs != SourceRange::kOpenEnd) {
    const int64_t rangeEnd = range.ToTimestamp(range.Range().endUs);
    end = end == kNoTimestamp || range.Range().ByBytes() ? rangeEnd : std::min(end, rangeEnd);
  }
  progressLength = end == kNoTimestamp ? 0 : std::max<int64_t>(0, end - progressStart);
}

void CTranscodeJob::Loop() {
  previousTimestamp = progressStart;
  advance = 0;
  // A range ends at its last picture; the whole source ends, as it always has, with its
  // last picture given once more as the encoder's last.
  const bool exactEnd = !settings.range.IsWhole() && !settings.repeatEnd;
  do {
    timestamp = 0;
    const bool picture = owner.decoder.DecodeFrame(&timestamp, owner.converter);
    last = !picture || (exactEnd && !owner.decoder.PictureAhead());
    if (picture) {
      ++pictures;
      audio->SetOrigin(timestamp, stream.timeBase);
    }
    if (owner.ReadStopFlag()) {
      last = true;
      VLOG(6) << "Stop encoding signal received";
    } else if (last) {
      streamEnded = true;
    }
    // A source that ends before its first picture has nothing to transcode; the encoder's
    // blank picture is not one of the source's.
    if (last && pictures == 0 && streamEnded) {
      Fail(2, "No picture could be decoded from input ", owner.inputPath);
      return;
    }
    // The pass after a failure still ends the stream; the failure is told once.
    if (!owner.encoder.EncodeFrame(timestamp, owner.converter, last) && result == 0) {
      FailEncoding();
    }
    if (picture) {
      audio->Advance(owner.encoder.PictureEnd(), owner.encoder.OutputTimeBase(), timestamp,
                     stream.timeBase);
    }
    const uint32_t now = MilliClock();
    if (now - sampleTime > kSampleIntervalMs) SampleProgress(now);
  } while (!last);
}

// The share of the range's duration that the timestamps have advanced; backward steps add
// nothing. A stream of unknown duration takes its share from the bytes read instead.
void CTranscodeJob::SampleProgress(uint32_t now) {
  sampleTime = now;
  if (timestamp != kNoTimestamp) {
    const int64_t step = SaturatingDifference(timestamp, previousTimestamp);
    previousTimestamp = timestamp;
    if (step > 0) advance = SaturatingSum(advance, step);
  }
  if (progressLength <= 0) {
    owner.SetProgress(ByteProgress());
    return;
  }
  if (advance > progressLength) advance = progressLength;
  owner.SetProgress(static_cast<double>(advance) / static_cast<double>(progressLength));
}

double CTranscodeJob::ByteProgress() {
  const int64_t position = owner.decoder.GetBytePosition();
  const int64_t size = owner.decoder.GetByteSize();
  if (position > 0 && size > 0) {
    const double fraction = std::min(1.0, static_cast<double>(position) / static_cast<double>(size));
    byteFraction = std::max(byteFraction, fraction);
  }
  return byteFraction;
}
