// One transcode of a CVandrel, run by its worker thread (or by Transcode): opens the input
// and the output, chooses the video stream, configures the encoder and the converter from
// the stream and the params, passes every picture of the settings' range (the whole
// source by default) through decoder, converter and encoder (a range that deinterlaces led
// in by the pictures before its start, so that it is deinterlaced as in the whole source),
// hands the packets of the other streams to the job's audio (CAudioCarrier), telling it
// where the video starts and how far it has come,
// and keeps the object's progress, status and stop flag up to date for the host's polling.
//
// The job holds the object's job lock from its beginning to its end and takes each small
// lock of the object only for one read or write at a time. A job is used once.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/VideoDecoder.h"
#include "output/OutputSettings.h"
#include "support/PictureTurn.h"
#include "vandrel/Vandrel.h"

class CAudioCarrier;
class CVandrel;
class CVideoEncoder;

// What a job returns when a step failed.
inline constexpr int32_t kJobFailed = static_cast<int32_t>(0x80004005u);

// A picture size rounded to the nearest multiple of 16; a remainder of exactly 8 goes
// down, so 8 becomes 0 and 1080 becomes 1072.
int32_t RoundToMultipleOf16(int32_t value);

// A picture size made even, as 4:2:0 pictures need: an odd size goes down by one, so 641
// becomes 640. The encoder codes whole macroblocks and crops the rest in the stream.
int32_t RoundToEven(int32_t value);

// The encoder's profile code (parameter 15) for params.profile 0, 1, 2; false for any
// other value, for which nothing is sent.
bool ProfileCode(int32_t profile, int32_t* code);

// The job's coding settings from the params: the profile, the rate control (mode 3 with QP
// levels 21, 24 and 28 for I, P and B pictures, lowered by as much as `settings` asks for a
// better quality than the default when no average bitrate is set, where the encoder takes
// mode 3, else mode 1; with settings.qpMinimum 0 mode 1, above 0 mode 3 with that level for
// every picture type), the dynamic GOP, the IDR period, deblocking and deinterlacing. The
// job sends them after the sizes, rates and B pictures, and its effort settings after them.
void SetCodingParams(CVideoEncoder& encoder, const TranscoderParams& params,
                     const OutputSettings& settings);

class CTranscodeJob {
 public:
  // `ticket` is what Start issued for this job; a Stop before the job begins cancels it.
  // `settings` are the extension's options as they were at that Start.
  CTranscodeJob(CVandrel& owner, uint64_t ticket, const OutputSettings& settings = {});
  CTranscodeJob(const CTranscodeJob&) = delete;
  CTranscodeJob& operator=(const CTranscodeJob&) = delete;

  // 0 when no step failed (also when stopped or cancelled), else kJobFailed.
  int32_t Run();

 private:
  void Fail(int32_t code, const char* message, const std::string& detail = {});
  void FailEncoding();
  void Reset();
  // Runs the job as parallel segments when the settings ask for it and the source allows
  // it; false when nothing was done and the job is to run as one stream.
  bool RunParallel();
  void OpenFiles();
  void ChooseStream();
  void ConfigureEncoder();
  void ChooseTurn();
  void SetEncoderParams();
  void SetEffortParams();
  void ConfigureConverter();
  void Encode();
  void LeadIn();
  void MeasureRange();
  void Loop();
  void SampleProgress(uint32_t now);
  double ByteProgress();

  CVandrel& owner;
  uint64_t ticket;
  OutputSettings settings;

  CAudioCarrier* audio = nullptr;  // the job's audio, alive while Run runs
  int32_t result = 0;
  bool stopped = false;  // stopped before the input was open
  VideoStreamInfo stream{};
  int64_t timestamp = 0;
  bool last = false;
  uint64_t pictures = 0;     // pictures decoded from the source
  bool streamEnded = false;  // the loop ended at the end of the source, not by a stop
  uint32_t startTime = 0;
  uint32_t sampleTime = 0;
  int64_t previousTimestamp = 0;
  int64_t advance = 0;
  int64_t progressStart = 0;   // where progress counts from, in the stream's time base
  int64_t progressLength = 0;  // how far it counts to 1; 0: by the bytes read
  double byteFraction = 0.0;  // progress of a stream of unknown duration
  PictureTurn turn;           // what the converter does to every picture
};
