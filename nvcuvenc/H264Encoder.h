// One opened H.264 encoder of libavcodec: the hardware encoder where an NVIDIA adapter
// answers, the software encoder otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "EncoderSettings.h"
#include "FFmpegPtr.h"
#include "PictureEncoder.h"

namespace nvcuvenc {

class CH264Encoder final : public IPictureEncoder {
 public:
  // Opens an encoder for `settings`: h264_nvenc first when `tryHardware`, libx264 when that
  // is not wanted or cannot be opened. False when neither opens.
  bool Open(const EncoderSettings& settings, bool tryHardware);
  bool IsOpen() const { return context_ != nullptr; }
  const std::string& Name() const { return name_; }

  // The stream's parameter sets as the encoder produced them (Annex B); empty before Open.
  std::span<const uint8_t> Headers() const;

  // IPictureEncoder; AVERROR(EINVAL) before Open.
  int Send(const AVFrame* frame) override;
  int Receive(AVPacket* packet) override;

  // True when an encoder of that name exists and opens for a small picture.
  static bool CanOpen(const char* name);

 private:
  bool OpenNamed(const char* name, const EncoderSettings& settings);

  CodecContextPtr context_;
  std::string name_;
};

}  // namespace nvcuvenc
