#include "audio/AudioEncodeTrack.h"

#include <algorithm>
#include <limits>

#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "AudioEncodeTrack";
constexpr int kFallbackRate = 48000;

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  GetAVUtilApi().av_strerror(error, text, sizeof text);
  return text;
}

// The source's rate when the encoder lists it, else 48 kHz.
int ChooseRate(const AVCodec& codec, int rate) {
  for (const int* r = codec.supported_samplerates; r && *r; ++r) {
    if (*r == rate) return rate;
  }
  return kFallbackRate;
}

// The source's layout (in native order) when the encoder lists it, else stereo.
void ChooseLayout(const AVCodec& codec, const AVChannelLayout& source, AVChannelLayout* chosen) {
  const AVUtilApi& avutil = GetAVUtilApi();
  AVChannelLayout wanted{};
  if (source.order == AV_CHANNEL_ORDER_NATIVE) {
    avutil.av_channel_layout_copy(&wanted, &source);
  } else {
    avutil.av_channel_layout_default(&wanted, std::max(source.nb_channels, 1));
  }
  for (const AVChannelLayout* l = codec.ch_layouts; l && l->nb_channels != 0; ++l) {
    if (avutil.av_channel_layout_compare(l, &wanted) == 0) {
      *chosen = wanted;
      return;
    }
  }
  avutil.av_channel_layout_uninit(&wanted);
  *chosen = AV_CHANNEL_LAYOUT_STEREO;
}
}  // namespace

CAudioEncodeTrack::CAudioEncodeTrack(const AVStream& s, int64_t b)
    : CAudioTrack(s),
      bitrate(b),
      decoded(GetAVUtilApi().av_frame_alloc()),
      encoded(GetAVCodecApi().av_packet_alloc()) {}

bool CAudioEncodeTrack::Prepare(const AVFormatContext& context, std::string* why) {
  GetSwResampleApi();  // binds libswresample now, where a failure only loses this stream
  if (!decoded || !encoded) {
    *why = "no memory";
    return false;
  }
  return OpenDecoder(why) && OpenEncoder(context, why);
}

bool CAudioEncodeTrack::OpenDecoder(std::string* why) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const AVCodecParameters& parameters = *source.codecpar;
  const std::string name = avcodec.avcodec_get_name(parameters.codec_id);
  const AVCodec* codec = avcodec.avcodec_find_decoder(parameters.codec_id);
  if (!codec) {
    *why = "no decoder for " + name;
    return false;
  }
  decoder.reset(avcodec.avcodec_alloc_context3(codec));
  int result = decoder ? avcodec.avcodec_parameters_to_context(decoder.get(), &parameters)
                       : AVERROR(ENOMEM);
  if (result >= 0) {
    decoder->pkt_timebase = source.time_base;
    result = avcodec.avcodec_open2(decoder.get(), codec, nullptr);
  }
  if (result < 0) {
    *why = "the " + name + " decoder does not open: " + ErrorText(result);
    return false;
  }
  return true;
}

bool CAudioEncodeTrack::OpenEncoder(const AVFormatContext& context, std::string* why) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const AVCodec* codec = avcodec.avcodec_find_encoder(AV_CODEC_ID_AAC);
  encoder.reset(codec ? avcodec.avcodec_alloc_context3(codec) : nullptr);
  if (!encoder) {
    *why = "no AAC encoder";
    return false;
  }
  AVCodecContext& e = *encoder;
  const int sourceRate = decoder->sample_rate > 0 ? decoder->sample_rate : source.codecpar->sample_rate;
  e.sample_rate = ChooseRate(*codec, sourceRate);
  e.sample_fmt = AV_SAMPLE_FMT_FLTP;
  ChooseLayout(*codec, decoder->ch_layout.nb_channels > 0 ? decoder->ch_layout
                                                          : source.codecpar->ch_layout,
               &e.ch_layout);
  e.bit_rate = bitrate;
  e.time_base = AVRational{1, e.sample_rate};
  if (context.oformat->flags & AVFMT_GLOBALHEADER) e.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int result = avcodec.avcodec_open2(&e, codec, nullptr);
  if (result < 0) {
    *why = "the AAC encoder does not open: " + ErrorText(result);
    return false;
  }
  fifo.reset(GetAVUtilApi().av_audio_fifo_alloc(e.sample_fmt, e.ch_layout.nb_channels,
                                                std::max(e.frame_size, 1024)));
  if (!fifo) {
    *why = "no memory";
    return false;
  }
  return true;
}

bool CAudioEncodeTrack::Describe(AVStream& stream) {
  if (GetAVCodecApi().avcodec_parameters_from_context(stream.codecpar, encoder.get()) < 0)
    return false;
  stream.time_base = encoder->time_base;
  return true;
}

int64_t CAudioEncodeTrack::Samples(int64_t value, AVRational base) const {
  return GetAVUtilApi().av_rescale_q(value, base, AVRational{1, encoder->sample_rate});
}

void CAudioEncodeTrack::Take(const AVPacket& packet) {
  if (failed) return;
  Decode(&packet);
  Encode(limit, false);
}

void CAudioEncodeTrack::Advance(int64_t end, AVRational base) {
  if (failed) return;
  limit = Samples(end, base);
  Encode(limit, false);
}

void CAudioEncodeTrack::Finish(int64_t end, AVRational base) {
  if (failed) return;
  limit = Samples(end, base);
  Decode(nullptr);
  if (resampler && !Resample(nullptr)) return;
  Encode(limit, true);
  if (!failed) SendToEncoder(nullptr);
  if (skipped > 0) {
    VLOG(3) << "Audio stream " << source.index << ": " << skipped
            << " packets that did not decode were skipped";
  }
}

void CAudioEncodeTrack::SkipPacket(int error) {
  if (skipped++ == 0) {
    VLOG(3) << "Audio stream " << source.index << ": a packet that does not decode ("
            << ErrorText(error) << ") is skipped";
  }
}

void CAudioEncodeTrack::Decode(const AVPacket* packet) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const int sent = avcodec.avcodec_send_packet(decoder.get(), packet);
  if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) SkipPacket(sent);
  for (;;) {
    const int result = avcodec.avcodec_receive_frame(decoder.get(), decoded.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      SkipPacket(result);
      return;
    }
    if (!placed) PlaceFirstFrame();
    const bool resampled = Resample(decoded.get());
    GetAVUtilApi().av_frame_unref(decoded.get());
    if (!resampled) return;
  }
}

void CAudioEncodeTrack::PlaceFirstFrame() {
  placed = true;
  int64_t time = decoded->best_effort_timestamp;
  if (time == AV_NOPTS_VALUE) time = decoded->pts;
  if (time == AV_NOPTS_VALUE) time = origin;
  const int64_t start = Samples(time - origin, source.time_base);
  cut = start < 0 ? -start : 0;
  nextSample = std::max<int64_t>(start, 0);
}

bool CAudioEncodeTrack::Resample(const AVFrame* frame) {
  const SwResampleApi& swr = GetSwResampleApi();
  if (!resampler) {
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      GetAVUtilApi().av_channel_layout_default(&in, frame->ch_layout.nb_channels);
    } else {
      GetAVUtilApi().av_channel_layout_copy(&in, &frame->ch_layout);
    }
    SwrContext* made = nullptr;
    const int result = swr.swr_alloc_set_opts2(
        &made, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &in,
        static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
    GetAVUtilApi().av_channel_layout_uninit(&in);
    resampler.reset(made);
    if (result < 0 || swr.swr_init(made) < 0) {
      Fail("the resampler does not take " + std::to_string(frame->sample_rate) + " Hz");
      return false;
    }
  }
  const int input = frame ? frame->nb_samples : 0;
  const int room = swr.swr_get_out_samples(resampler.get(), input);
  if (room <= 0) return true;
  const int channels = encoder->ch_layout.nb_channels;
  converted.resize(static_cast<size_t>(room) * channels);
  uint8_t* planes[AV_NUM_DATA_POINTERS] = {};
  for (int c = 0; c < channels && c < AV_NUM_DATA_POINTERS; ++c)
    planes[c] = reinterpret_cast<uint8_t*>(converted.data() + static_cast<size_t>(c) * room);
  const int made = swr.swr_convert(resampler.get(), planes, room,
                                   frame ? const_cast<const uint8_t**>(frame->extended_data)
                                         : nullptr,
                                   input);
  if (made < 0) {
    Fail("the resampler failed");
    return false;
  }
  GetAVUtilApi().av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(planes), made);
  const int drop = static_cast<int>(std::min<int64_t>(cut, made > 0 ? GetAVUtilApi().av_audio_fifo_size(fifo.get()) : 0));
  if (drop > 0) {
    GetAVUtilApi().av_audio_fifo_drain(fifo.get(), drop);
    cut -= drop;
  }
  return true;
}

void CAudioEncodeTrack::Encode(int64_t until, bool last) {
  const int32_t frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
  while (!failed && placed) {
    const int64_t stored = GetAVUtilApi().av_audio_fifo_size(fifo.get());
    const int64_t room = until - nextSample;
    int64_t samples = std::min<int64_t>({stored, frameSize, room});
    if (samples <= 0) return;
    if (samples < frameSize && !last) return;
    if (!EncodeFrame(static_cast<int32_t>(samples)) || samples < frameSize) return;
  }
}

bool CAudioEncodeTrack::EncodeFrame(int32_t samples) {
  FramePtr frame(GetAVUtilApi().av_frame_alloc());
  if (!frame) {
    Fail("no memory");
    return false;
  }
  frame->nb_samples = samples;
  frame->format = encoder->sample_fmt;
  frame->sample_rate = encoder->sample_rate;
  if (GetAVUtilApi().av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 ||
      GetAVUtilApi().av_frame_get_buffer(frame.get(), 0) < 0) {
    Fail("no memory");
    return false;
  }
  GetAVUtilApi().av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), samples);
  frame->pts = nextSample;
  nextSample += samples;
  SendToEncoder(frame.get());
  return !failed;
}

void CAudioEncodeTrack::SendToEncoder(const AVFrame* frame) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const int sent = avcodec.avcodec_send_frame(encoder.get(), frame);
  if (sent < 0) {
    Fail("the AAC encoder refused samples: " + ErrorText(sent));
    return;
  }
  while (!failed) {
    const int result = avcodec.avcodec_receive_packet(encoder.get(), encoded.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      Fail("the AAC encoder failed: " + ErrorText(result));
      return;
    }
    Write(*encoded, encoder->time_base);
  }
}
