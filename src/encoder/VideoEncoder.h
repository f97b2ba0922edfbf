// Binds one handle of the encoder library to one output container written through FFmpeg:
// settings, the output file with its single H.264 stream, encoding of converted pictures
// with output timestamps of its own making, and the packets that the library's callbacks
// deliver into the frame buffer.
//
// Built and destroyed with the transcoder on the host's thread; everything else runs on the
// job's thread under the transcoder's job lock, except GetGPUInfo, which only reads from the
// library and may run on a host thread meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "encoder/DecodeTimestamps.h"
#include "encoder/FrameBuffer.h"
#include "encoder/LocalFileOutput.h"
#include "encoder/OutputClock.h"
#include "support/ColourDescription.h"
#include "support/PictureTurn.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"
#include "binding/NvEncApi.h"
#include "support/NvEncLibrary.h"

class CFrameConverter;

// True when the hardware encoder can be used. Loads the encoder library on first use; a
// library that could not be loaded is looked for again at the next call. Logs nothing.
bool DetectHWEncoder();

// Cores per multiprocessor for an SM version; 256 for unlisted versions from 3 up, else -1.
int32_t CoresPerMultiprocessor(int32_t major, int32_t minor);

class CVideoEncoder {
 public:
  // May throw an AVException pointer when FFmpeg cannot be bound.
  CVideoEncoder();
  ~CVideoEncoder();
  CVideoEncoder(const CVideoEncoder&) = delete;
  CVideoEncoder& operator=(const CVideoEncoder&) = delete;

  bool SetParam(int32_t id, int32_t value);
  bool SetInputSize(int32_t width, int32_t height);
  bool SetOutputSize(int32_t width, int32_t height);
  bool SetFrameRate(int32_t num, int32_t den);
  bool SetAspectRatio(int32_t x, int32_t y);
  bool SetAvgBitrate(int32_t bitsPerSecond);
  bool SetPeakBitrate(int32_t bitsPerSecond);
  bool SetPInterval(int32_t bFrames);
  // The colour description of the pictures the encoder gets: written into the stream's
  // VUI by the library and into the container's stream parameters. After OpenOutput.
  bool SetColour(const ColourDescription& colour);
  // How players are to turn the pictures: a display matrix in the container where it
  // holds one (MP4's track header); nothing for the identity. Before InitEncoder.
  void SetDisplayTurn(const PictureTurn& turn);

  // Creates the output context for `container` ("mp4", "matroska", "flv") and prepares
  // the library's handle for it. Releases what it created when it fails.
  bool OpenOutput(const char* path, const char* container);
  bool CreateOutput(const char* path, const char* container);
  // Creates the hardware encoder, opens the file and writes the header.
  bool InitEncoder(int32_t surfaceFormat);
  // Submits the converter's picture with its input timestamp (in inputTimeBase, which
  // must be set before InitEncoder). Its output timestamp follows the input timeline
  // exactly, discontinuities aside (COutputClock). Where the library takes loans the
  // picture is lent to it (CFrameConverter::LendPicture) instead of copied; every loan is
  // back once the call with `last` returns, or when the session is released.
  bool EncodeFrame(int64_t timestamp, CFrameConverter& converter, bool last);
  // Asks the library to take the first `pictures` pictures after InitEncoder as the
  // stream's lead-in (NVVE_LEAD_IN): the pictures just before the first one, seen by its
  // comb detector and deinterlacer and never encoded. After OpenOutput, before InitEncoder.
  // False (logged at level 6) when the library has no lead-in; the stream then starts
  // afresh and no lead-in picture may be given.
  bool SetLeadIn(int32_t pictures);
  // Gives the converter's picture to the library as the next lead-in picture. It takes no
  // frame number and no timestamp, and no frame comes of it.
  bool LeadIn(const CFrameConverter& converter);
  // Writes every queued encoded frame as one packet.
  bool WriteFrames();
  // Writes the trailer (when the header was written), closes the file and frees the
  // context. Frames left queued are discarded. False when the trailer or the closing of
  // the file failed: muxers hold data back until then (Matroska a whole cluster), so a
  // device that fills up may only show here, and the file lacks what they held.
  bool CloseOutput();

  // Ends what the last job's encoder holds: the library's session with its threads and
  // pictures, the staging buffer and the free encoded-frame records. The next job starts
  // from a fresh handle that holds nothing but settings. For the end of a job, once its
  // output is closed.
  void ReleaseSession();

  // Name (256-byte area) and score of the fastest adapter; every adapter is logged. Asks
  // through a handle of its own, so that it may run while a job replaces the job's handle.
  bool GetGPUInfo(char* name, uint32_t* score);
  // The graphics adapters the encoder library encodes on, 0 when it encodes in software
  // (its one entry then has no multiprocessors); asked as GetGPUInfo asks, without a word
  // in the log.
  int32_t HardwareAdapters();

  bool IsAvailable() const { return available; }
  // The frame buffer's queued-frame count, for the transcoder's finished query.
  int32_t QueuedFrames() { return callbackContext.frames.FilledCount(); }

  // The end of the last submitted picture (its output timestamp plus one frame) in the
  // video stream's time base (OutputTimeBase); 0 before the first picture.
  int64_t PictureEnd() const { return pictureEnd; }
  // The end of the last written picture (the largest output timestamp written plus one
  // frame), in OutputTimeBase; 0 before the first. After the last WriteFrames it is where
  // the output's video ends.
  int64_t WrittenEnd() const { return writtenEnd; }
  // True once writing a picture to the output failed in this job (a full device, a closed
  // pipe): the failure was the output's, not the encoder's. Only the first is logged.
  bool OutputFailed() const { return outputFailed; }
  // The video stream's time base as the muxer set it; valid after InitEncoder.
  AVRational OutputTimeBase() const { return stream ? stream->time_base : AVRational{1, 1000}; }
  // Writes a packet of another stream of the output (its stream_index and times set in
  // that stream's time base) in time order with the pictures; takes the packet's data.
  // Needs `interleaved`. False when the muxer refused it or no header was written.
  bool WriteOtherPacket(AVPacket& packet);

  // Asked by every write to the output that has to wait for room: once it says yes, a
  // write that stays without room gives up, and the output is cut short (see
  // CLocalFileOutput). Set before InitEncoder.
  AVIOInterruptCB outputInterrupt{nullptr, nullptr};

  AVRational inputTimeBase{1, 1};
  // Set before InitEncoder when the output has streams besides the video: every packet is
  // then written with av_interleaved_write_frame, which orders the streams by time.
  // Otherwise each picture is written as it comes, with av_write_frame.
  bool interleaved = false;
  // Called by InitEncoder just before the header is written, with the output, its video
  // stream and the muxer's options to add to (freed by InitEncoder); empty for none.
  std::function<void(AVFormatContext& output, AVStream& video, AVDictionary** muxerOptions)>
      beforeHeader;

 private:
  struct EncoderHandleDeleter {
    void operator()(void* handle) const;  // NVDestroyEncoder
  };

  // Frees the output context, its codec context and the stream; closes the file without
  // a trailer. Leaves formatContext and stream null.
  void ReleaseOutput();
  // Makes the job's handle (settings only until InitEncoder); `available` is false when
  // the library refuses it.
  void CreateSession();
  // Sets parameter `id` to `value` straight through the library, without a message.
  bool SetQuietly(int32_t id, int32_t value);
  // The shape of every setter: sends `value` as parameter `id` (nothing when the encoder is
  // unavailable), lets `mirror` copy the setting into the output's stream when there is
  // one, and reports a refusal as the refusal table lists it. True when the library took it.
  template <class Value, class Mirror>
  bool Send(int32_t id, Value value, Mirror mirror);
  // The output timestamp of an encoded frame whose number has no recorded timestamp.
  int64_t FallbackPts(uint32_t frameNumber) const;
  // Writes one queued frame as a packet; false when the muxer refused it.
  bool WritePacket(const EncodedFrame& frame);

  // Declared first: the deleters below and every operation rely on the tables.
  const AVCodecApi& avcodec;
  const AVFormatApi& avformat;
  const AVUtilApi& avutil;

  std::map<uint32_t, int64_t> frameTimes;
  uint32_t frameCount = 0;
  COutputClock outputClock;  // output timestamps of the submitted pictures
  int64_t frameDuration = 1;  // one nominal frame in whole stream ticks, at least 1
  int64_t pictureEnd = 0;     // see PictureEnd
  int64_t writtenEnd = 0;     // see WrittenEnd
  bool outputFailed = false;  // see OutputFailed
  CLocalFileOutput outputFile;  // the pb of formatContext, declared first to outlive it
  OutputContextPtr formatContext;
  // Holds the settings of the output's stream; copied into its parameters before the header.
  CodecContextPtr codecContext;
  AVStream* stream = nullptr;  // inside formatContext; null whenever formatContext is
  bool headerWritten = false;  // the trailer may be written only after a written header
  bool available = false;
  bool lendsPictures = false;  // the open encoder takes lent pictures
  EncodeFrameParams frameParams{};  // its size is the input size
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  std::optional<std::array<int32_t, 9>> displayMatrix;  // for the output stream
  const NvEncFunctions* nvenc = nullptr;  // bound when the probe succeeded
  // Declared before the handle, so that the handle (whose callbacks fill it) goes first.
  EncoderCallbackContext callbackContext;
  std::unique_ptr<void, EncoderHandleDeleter> encoderHandle;
  PacketPtr packet;  // reused for every written frame
  CDecodeTimestamps decodeTimestamps;
};
