// The input side of a transcode: opens the input with FFmpeg, lists and describes its video
// streams, opens the decoder for the chosen one and decodes it picture by picture into the
// converter. Packets of other streams are dropped undecoded; at the end of the input the
// decoder is drained so that no held-back picture is lost.
//
// Used by one thread at a time: built and destroyed with the transcoder on the host's
// thread, driven on the job's thread in the order OpenInput, GetStreamCount/GetStreamInfo,
// InitDecoder, DecodeFrame until false, Close.
#pragma once

#include <cstdint>

#include "support/FFmpegApi.h"

class CFrameConverter;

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

  // True when the input (UTF-8 path) is open and has at least one video stream.
  bool OpenInput(const char* path);
  int32_t GetStreamCount() const;
  // Describes the n-th listed video stream (0 to GetStreamCount() - 1).
  void GetStreamInfo(int32_t n, VideoStreamInfo* info) const;
  // Opens the decoder for the stream with this container index.
  bool InitDecoder(int32_t index);
  // Decodes the next picture, hands it to the converter and stores its presentation
  // timestamp in the stream's time base. False at the end of the input or on a read
  // error; the timestamp and the converter's picture are then left as they were.
  bool DecodeFrame(int64_t* timestamp, CFrameConverter& converter);
  // Byte position reached in the input and the input's size (-1 when unknown); lets the
  // job report progress for a stream of unknown duration.
  int64_t GetBytePosition() const;
  int64_t GetByteSize() const;
  // Closes the decoder and the input and releases the packet.
  void Close();

 private:
  // Private members belong to the implementation and may change freely.
  const AVCodecApi& avcodec;
  const AVFormatApi& avformat;
  const AVUtilApi& avutil;
  AVFormatContext* formatContext = nullptr;  // owned, closed by Close
  AVCodecContext* codecContext = nullptr;    // owned, freed by Close
  AVPacket* packet = nullptr;                // owned
  AVFrame* frame = nullptr;                  // owned
  const AVCodec* codec = nullptr;
  int32_t streamIndex = -1;
  int32_t videoStreams[1024];
  int32_t videoStreamCount = 0;
  bool draining = false;
};
