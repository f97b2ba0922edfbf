/*
 * Finds a libavcodec encoder by name, configures a context for it and keeps that context only once
 * it has opened. Sending, receiving and reading the headers all work on that kept context and give
 * an error or an empty span without one.
 */
#include "H264Encoder.h"

#include <cstring>

#include "CodecOptions.h"
#include "FFmpegLog.h"

namespace nvcuvenc {

bool CH264Encoder::OpenNamed(const char* name, const EncoderSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return false;
  // Read once, so that the context's log routing and the x264 options follow the same verdict.
  const bool traced = TracesLogged();
  CodecContextPtr context = NewLoggedCodecContext(codec, traced);
  if (!context) return false;
  ApplyCommonOptions(*context, settings);
  if (std::strcmp(name, kHardwareEncoder) == 0) {
    ApplyNvencOptions(*context, settings);
  } else {
    ApplyX264Options(*context, settings, traced);
  }
  // The context is still local here: a failed open frees it on return and leaves the members
  // alone, so Open can go on to the next name.
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
  context_ = std::move(context);
  name_ = name;
  return true;
}

bool CH264Encoder::Open(const EncoderSettings& settings, bool tryHardware) {
  // The previous encoder goes first, so when neither name opens, IsOpen is false.
  context_.reset();
  name_.clear();
  if (tryHardware && OpenNamed(kHardwareEncoder, settings)) return true;
  return OpenNamed(kSoftwareEncoder, settings);
}

std::span<const uint8_t> CH264Encoder::Headers() const {
  if (!context_ || context_->extradata == nullptr || context_->extradata_size <= 0) return {};
  return {context_->extradata, static_cast<size_t>(context_->extradata_size)};
}

int CH264Encoder::Send(const AVFrame* frame) {
  if (!context_) return AVERROR(EINVAL);
  return avcodec_send_frame(context_.get(), frame);
}

int CH264Encoder::Receive(AVPacket* packet) {
  if (!context_) return AVERROR(EINVAL);
  return avcodec_receive_packet(context_.get(), packet);
}

bool CH264Encoder::CanOpen(const char* name) {
  EncoderSettings probe;
  probe.outputSize = NVSize{256, 144};  // above every encoder's minimum size
  CH264Encoder encoder;
  return encoder.OpenNamed(name, probe);
}

}  // namespace nvcuvenc
