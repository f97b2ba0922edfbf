// One opened H.264 encoder of libavcodec: the hardware encoder where an NVIDIA adapter
// answers, the software encoder otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "EncoderSettings.h"
#include "FFmpegPtr.h"

namespace nvcuvenc {

class CH264Encoder {
 public:
  // Opens an encoder for `settings`: h264_nvenc first when `tryHardware`, libx264 when that
  // is not wanted or cannot be opened. False when neither opens.
  bool Open(const EncoderSettings& settings, bool tryHardware);
  bool IsOpen() const { return context_ != nullptr; }
  const std::string& Name() const { return name_; }

  // True when the encoder has copied a picture into its own memory by the time Send and
  // the Receive calls up to EAGAIN have returned (libx264 copies inside x264_encoder_encode),
  // so that a picture may be lent to it from the caller's memory.
  bool CopiesPictureAtOnce() const;

  // True when the encoder works on threads of its own (libx264 with more than one frame
  // thread, the hardware encoder): then feeding it from a thread of the library lets the
  // caller prepare the next picture meanwhile. One frame thread encodes synchronously.
  bool EncodesInParallel() const;

  // The stream's parameter sets as the encoder produced them (Annex B); empty before Open.
  std::span<const uint8_t> Headers() const;

  // Hands one picture (pts = its frame number) to the encoder; null starts the drain.
  // Negative FFmpeg error code on failure.
  int Send(const AVFrame* frame);

  // Takes the next finished packet into `packet`: 0 when one came, AVERROR(EAGAIN) when
  // the encoder needs more pictures, AVERROR_EOF after the drain, other negatives on error.
  int Receive(AVPacket* packet);

  // True when an encoder of that name exists and opens for a small picture.
  static bool CanOpen(const char* name);

 private:
  bool OpenNamed(const char* name, const EncoderSettings& settings);

  CodecContextPtr context_;
  std::string name_;
};

}  // namespace nvcuvenc
