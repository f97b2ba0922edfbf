// The input side of a transcode: opens the input with FFmpeg, lists and describes its video
// streams, opens the decoder for the chosen one and decodes it picture by picture into the
// converter. Packets of other streams are handed to `otherPackets` when it is set, and
// dropped undecoded; at the end of the input the
// decoder is drained so that no held-back picture is lost.
//
// Used by one thread at a time: built and destroyed with the transcoder on the host's
// thread, driven on the job's thread in the order OpenInput, GetStreamCount/GetStreamInfo,
// InitDecoder, DecodeFrame until false, Close.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "decoder/LocalFileInput.h"
#include "decoder/PictureRange.h"
#include "support/ColourDescription.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"
#include "support/PictureTurn.h"

class CFrameConverter;

// Calls `read` again while it reports AVERROR(EAGAIN) (input not ready yet), logging "Read
// packet again" and pausing briefly before each retry, for as long as `interrupted` says no:
// a stalled input is waited for, never taken for its end. Returns the last result of `read`.
int ReadWithRetry(const std::function<int()>& read, const std::function<bool()>& interrupted);

// The description of one input video stream.
struct VideoStreamInfo {
  int32_t streamIndex;
  int32_t width;
  int32_t height;
  AVRational sampleAspect;
  AVRational frameRate;
  int32_t bitRate;
  int32_t bitRateTolerance;
  int32_t pixelFormat;
  int64_t duration;   // in timeBase units
  int64_t startTime;  // in timeBase units
  AVRational timeBase;
};

class CVideoDecoder {
 public:
  // May throw an AVException pointer when FFmpeg cannot be bound.
  CVideoDecoder();
  ~CVideoDecoder();
  CVideoDecoder(const CVideoDecoder&) = delete;
  CVideoDecoder& operator=(const CVideoDecoder&) = delete;

  // Asked whenever reading the input waits (also inside OpenInput) and between reads: once
  // it answers yes, reading ends as at the end of the input. Set before OpenInput.
  void SetInterrupt(const AVIOInterruptCB& callback) { interrupt = callback; }
  // True when the input (UTF-8 path of a local file; a colon names no protocol) is open
  // and has at least one video stream. Files that the input itself names (a playlist's
  // segments) may be opened with FFmpeg's local protocols only.
  bool OpenInput(const char* path);
  int32_t GetStreamCount() const;
  // Describes the n-th listed video stream (0 to GetStreamCount() - 1).
  void GetStreamInfo(int32_t n, VideoStreamInfo* info) const;
  // The colour description of the stream with this container index, as the container or
  // the first look at the stream's pictures gives it; unspecified for an index that is not
  // a stream of the open input.
  ColourDescription GetColour(int32_t index) const;
  // How the pictures of the stream with this container index are to be turned for
  // display, from its display matrix; the identity when it has none or one that is not a
  // multiple of a quarter turn.
  PictureTurn GetTurn(int32_t index) const;
  // The part of the stream that DecodeFrame hands out (the whole stream unless set); takes
  // effect at the next InitDecoder.
  void SetRange(const SourceRange& wanted) { wantedRange = wanted; }
  // The CPUs the decoder's threads are sized from (0: those the process may use); takes
  // effect at the next InitDecoder.
  void SetCpuBudget(int32_t cpus) { cpuBudget = cpus; }
  // How many of the pictures just before the range's start InitDecoder keeps as the
  // stream's lead-in (0, the default: none); takes effect at the next InitDecoder. Only a
  // range that starts past the source's beginning has pictures before it. Where its start
  // is a key picture, the seek goes to the key picture before it, so that the pictures
  // before the start are decoded too.
  void SetLeadIn(int32_t pictures) { wantedLeadIn = pictures; }
  // Opens the decoder for the stream with this container index, and decodes the first
  // picture it will hand out, so that a job learns before it writes anything whether there
  // is one. With a range other than the whole stream that is the range's first picture: on
  // an input that can seek it
  // seeks to the key picture at or before the start (further back, as often as needed,
  // when the index proves wrong: the first picture decoded after the seek must not be
  // later than the start) and decodes from there; on one that cannot it reads up to the
  // start. The packets of other streams read meanwhile are kept and handed to
  // `otherPackets` at the first DecodeFrame, in reading order.
  bool InitDecoder(int32_t index);
  // After InitDecoder: false when the range (the whole stream too) holds no picture of the
  // stream, or the interrupt callback ended the search for it.
  bool RangeHasPicture() const { return rangeHasPicture; }
  // After InitDecoder: the lead-in pictures kept and not handed out yet, at most as many as
  // SetLeadIn asked for (fewer where the source has fewer before the start).
  int32_t LeadInPictures() const { return static_cast<int32_t>(leadIn.size()); }
  // Hands the oldest lead-in picture kept to the converter and forgets it; false when none
  // is left. Before the first DecodeFrame.
  bool TakeLeadIn(CFrameConverter& converter);
  // Forgets the lead-in pictures not handed out yet.
  void DropLeadIn() { leadIn.clear(); }
  // The range as InitDecoder applies it to the open stream.
  const CPictureRange& Range() const { return range; }
  // Decodes the next picture in the range, hands it to the converter and stores its
  // presentation timestamp in the stream's time base; pictures outside the range are
  // decoded and dropped. False past the range's end, at the end of the input, on a read
  // error (logged) or once the interrupt callback said yes; the timestamp and the
  // converter's picture are then left as they were.
  bool DecodeFrame(int64_t* timestamp, CFrameConverter& converter);
  // True when the range holds a picture after the one DecodeFrame handed out last, which
  // it decodes and keeps for the next DecodeFrame: a job learns which picture is its last.
  bool PictureAhead() { return codecContext && formatContext && SkipToRange(); }
  // Byte position reached in the input and the input's size (-1 when unknown); lets the
  // job report progress for a stream of unknown duration.
  int64_t GetBytePosition() const;
  int64_t GetByteSize() const;
  // Closes the decoder and the input and releases the packet.
  void Close();
  // The open input (null when none), for copying its tags and chapters into the output.
  const AVFormatContext* InputContext() const { return formatContext.get(); }

  // Sees every packet of a stream other than the decoded one as it is read, before it is
  // dropped; it takes a reference of its own to keep one. Called on the job's thread from
  // DecodeFrame. Empty for none; whoever sets it empties it before what it calls goes.
  std::function<void(const AVPacket&)> otherPackets;

 private:
  // What one step of the decoder gave.
  enum class DecodeStatus { kPicture, kNeedPacket, kEnded };
  // What reading the next packet of the chosen stream gave.
  enum class ReadStatus { kPacket, kEnded };

  DecodeStatus ReceivePicture();
  void FeedDecoder();
  ReadStatus ReadPacket();
  // Decodes the next picture into `frame`; false at the end.
  bool NextPicture();
  // Leaves the next picture in the range in `frame` (held); false when there is none.
  bool SkipToRange();
  // Finds the range's first picture (see InitDecoder).
  bool Position();
  bool SeekToStart();
  // Finds the first picture of a range read from a byte on (SourceRange::ByBytes).
  bool SeekToByte();
  // Drops what the decoder and the reading held, before a seek.
  void ForgetReading();
  // Keeps the picture in `frame`, which lies before the range, as the newest lead-in
  // picture (see SetLeadIn), forgetting the oldest beyond the number asked for.
  void KeepLeadIn();
  // Seeks to the key picture at or before `targetUs` (on the input's timeline).
  bool SeekTo(int64_t targetUs);
  // Seeks to the beginning of the input, by time or by bytes.
  bool SeekToBeginning(bool byTime);
  void HoldOtherPacket(const AVPacket& other);
  void ReleaseHeldPackets();
  int64_t PictureTimestamp() const;
  bool Interrupted() const;

  const AVCodecApi& avcodec;
  const AVFormatApi& avformat;
  const AVUtilApi& avutil;
  AVIOInterruptCB interrupt{nullptr, nullptr};
  // Declared before the format context, which reads through it and goes first.
  CLocalFileInput file;
  InputContextPtr formatContext;  // the open input
  CodecContextPtr codecContext;   // the open decoder
  PacketPtr packet;               // read and not yet taken by the decoder
  FramePtr frame;                 // the picture being handed out
  const AVCodec* codec = nullptr;                  // FFmpeg's, not owned
  int32_t streamIndex = -1;
  int32_t videoStreams[1024];
  int32_t videoStreamCount = 0;
  bool packetPending = false;  // `packet` holds data the decoder refused for now
  bool inputEnded = false;     // reading is over
  bool draining = false;       // the decoder took the flush and gives out what it holds
  int32_t stalls = 0;          // refusals and failures in a row, bounded
  int64_t lastTimestamp = 0;   // of the last picture handed out
  int64_t frameStep = 1;       // one picture's duration in the stream's time base
  SourceRange wantedRange;     // as SetRange gave it
  int32_t cpuBudget = 0;       // as SetCpuBudget gave it
  CPictureRange range;         // as it applies to the open stream
  bool held = false;           // `frame` holds the next picture to hand out
  bool rangeEnded = false;     // a picture past the range's end was decoded
  bool rangeHasPicture = true;
  bool holding = false;        // other packets are kept, not handed out yet
  bool awaitingKey = false;    // after a seek: the stream's packets up to a key one are dropped
  std::deque<PacketPtr> heldPackets;
  int32_t wantedLeadIn = 0;      // as SetLeadIn gave it
  bool leadingIn = false;        // the range's first picture is looked for with a lead-in
  std::deque<FramePtr> leadIn;   // the pictures just before the range, oldest first
  // Since reading last started: the times' falls in the pictures decoded, the time of the
  // latest, and the stretch (see SourceRange::run) the range's pictures are in.
  int32_t stepsBack = 0;
  int64_t latestDecoded = 0;
  bool decodedAny = false;
  int32_t rangeRun = 0;
};
