/*
 * Decodes source audio, converts it to one fixed rate, format and layout, and encodes it in step
 * with the video. Decode passes frames to Convert, which gives them times from the clock and
 * pushes them into the filter graph; Drain moves the result to the FIFO, and Encode cuts encoder
 * frames from it up to limit, which counts encoder samples. Prepare opens an AAC encoder for a
 * stream of its own, while Continue joins one that already has packets. Finish must come last,
 * since it flushes the decoder and the encoder. Once failed is set, the public steps do nothing.
 */
#include "audio/AudioEncodeTrack.h"

#include <algorithm>
#include <cstring>

#include "audio/AacLayout.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "AudioEncodeTrack";
constexpr int kFallbackRate = 48000;
constexpr AVRational kMicroseconds{1, 1000000};  // the audio clock's unit

std::string ErrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  GetAVUtilApi().av_strerror(error, text, sizeof text);
  return text;
}

// Planar float when `codec` takes it, else the first format it lists.
AVSampleFormat PlanarFloatOr(const AVCodec& codec) {
  for (const AVSampleFormat* f = codec.sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_FLTP) return *f;
  }
  // A codec that lists no formats is tried with planar float too.
  return codec.sample_fmts && codec.sample_fmts[0] != AV_SAMPLE_FMT_NONE ? codec.sample_fmts[0]
                                                                         : AV_SAMPLE_FMT_FLTP;
}

// The source's rate when the encoder lists it, else 48 kHz.
int ChooseRate(const AVCodec& codec, int rate) {
  for (const int* r = codec.supported_samplerates; r && *r; ++r) {
    if (*r == rate) return rate;
  }
  return kFallbackRate;
}
}  // namespace

// A failed allocation leaves a null pointer here, which Prepare and Continue check before anything
// uses it.
CAudioEncodeTrack::CAudioEncodeTrack(const AVStream& s, int64_t b)
    : CAudioTrack(s),
      bitrate(b),
      decoded(GetAVUtilApi().av_frame_alloc()),
      converted(GetAVUtilApi().av_frame_alloc()),
      encoded(GetAVCodecApi().av_packet_alloc()) {}

bool CAudioEncodeTrack::Prepare(const AVFormatContext& context, std::string* why) {
  GetAVFilterApi();  // binds libavfilter now, where a failure only loses this stream
  if (!decoded || !converted || !encoded) {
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
  // The first error stays in result and skips the later steps, so one branch below reports them
  // all.
  int result = decoder ? avcodec.avcodec_parameters_to_context(decoder.get(), &parameters)
                       : AVERROR(ENOMEM);
  if (result >= 0) {
    // Tells the decoder the unit of the packet times, which it needs to correct a frame's time
    // when it drops leading samples.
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
  EncoderChoice choice;
  choice.codec = GetAVCodecApi().avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!choice.codec) {
    *why = "no AAC encoder";
    return false;
  }
  // OpenDecoder must have run. Where the decoder does not know its rate yet, the demuxer's is
  // used; the same goes for the layout below.
  const int sourceRate = decoder->sample_rate > 0 ? decoder->sample_rate : source.codecpar->sample_rate;
  choice.rate = ChooseRate(*choice.codec, sourceRate);
  choice.format = AV_SAMPLE_FMT_FLTP;
  choice.layout = AacLayoutFor(decoder->ch_layout.nb_channels > 0 ? decoder->ch_layout
                                                                  : source.codecpar->ch_layout);
  choice.bitrate = bitrate;
  // Containers with this flag, such as MP4, keep the codec configuration in their header and not
  // in the packets.
  choice.globalHeader = (context.oformat->flags & AVFMT_GLOBALHEADER) != 0;
  return Open(choice, why);
}

bool CAudioEncodeTrack::Open(const EncoderChoice& choice, std::string* why) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  encoderName =
      choice.codec->id == AV_CODEC_ID_AAC ? "AAC" : avcodec.avcodec_get_name(choice.codec->id);
  encoder.reset(avcodec.avcodec_alloc_context3(choice.codec));
  if (!encoder) {
    *why = "no memory";
    return false;
  }
  AVCodecContext& e = *encoder;
  e.sample_rate = choice.rate;
  e.sample_fmt = choice.format;
  e.ch_layout = choice.layout;
  e.bit_rate = choice.bitrate;
  // One tick is one sample, so nextSample can be a frame's pts without conversion.
  e.time_base = AVRational{1, e.sample_rate};
  if (choice.globalHeader) e.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  const int result = avcodec.avcodec_open2(&e, choice.codec, nullptr);
  if (result < 0) {
    *why = "the " + encoderName + " encoder does not open: " + ErrorText(result);
    return false;
  }
  // Comes after avcodec_open2, which sets frame_size. The size given is only a start, since
  // av_audio_fifo_write grows the FIFO when needed.
  fifo.reset(GetAVUtilApi().av_audio_fifo_alloc(e.sample_fmt, e.ch_layout.nb_channels,
                                                std::max(e.frame_size, 1024)));
  if (!fifo) {
    *why = "no memory";
    return false;
  }
  return true;
}

// Joins a stream that is already described, so the encoder is set up from the stream's parameters
// and Describe is not called. A false return can leave the decoder or encoder open; the caller
// then discards the whole track.
bool CAudioEncodeTrack::Continue(const Continuation& continuation, std::string* why) {
  GetAVFilterApi();
  if (!decoded || !converted || !encoded) {
    *why = "no memory";
    return false;
  }
  if (!OpenDecoder(why)) return false;
  const AVCodecApi& avcodec = GetAVCodecApi();
  const AVCodecParameters& into = *continuation.into->codecpar;
  EncoderChoice choice;
  choice.codec = avcodec.avcodec_find_encoder(into.codec_id);
  if (!choice.codec) {
    *why = std::string("there is no ") + avcodec.avcodec_get_name(into.codec_id) + " encoder";
    return false;
  }
  choice.rate = into.sample_rate;
  choice.format = PlanarFloatOr(*choice.codec);
  // A layout without named channels is the default one for its count.
  choice.layout = into.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? into.ch_layout
                                                                  : AacLayoutFor(into.ch_layout);
  // Sound with another channel count would not match the configuration the stream already has.
  if (choice.layout.nb_channels != into.ch_layout.nb_channels) {
    *why = "its channel layout has no encoder's equivalent";
    return false;
  }
  choice.bitrate = into.bit_rate > 0 ? into.bit_rate : bitrate;
  // The configuration is what the caller compares with the stream's.
  choice.globalHeader = true;
  if (!Open(choice, why)) return false;
  // The header fields come from the encoder's extradata, which is why globalHeader is set before
  // Open.
  if (continuation.adts &&
      !ParseAudioSpecificConfig(encoder->extradata,
                                static_cast<size_t>(std::max(encoder->extradata_size, 0)),
                                &adtsConfig)) {
    *why = "the encoder gives no configuration for ADTS headers";
    return false;
  }
  // Reached only when nothing can fail any more, so a refused track never points at the output
  // stream.
  output = continuation.into;
  Start(continuation.writer);
  SetOrigin(continuation.origin);
  continuing = true;
  adts = continuation.adts;
  // Reconfigure starts the first graph at this sample, and Emit drops packets that begin before
  // it.
  firstSample = continuation.firstSample;
  return true;
}

bool CAudioEncodeTrack::Describe(AVStream& stream) {
  if (GetAVCodecApi().avcodec_parameters_from_context(stream.codecpar, encoder.get()) < 0)
    return false;
  stream.time_base = encoder->time_base;
  return true;
}

// Rounds to the nearest sample: 1001 in a base of 1/30000 is 1601.6 samples at 48000 Hz, which
// gives 1602.
int64_t CAudioEncodeTrack::Samples(int64_t value, AVRational base) const {
  return GetAVUtilApi().av_rescale_q(value, base, AVRational{1, encoder->sample_rate});
}

void CAudioEncodeTrack::Take(const AVPacket& packet) {
  if (failed) return;
  Decode(&packet);
  // The limit is the one from the last Advance; sound past it waits in the FIFO.
  Encode(limit, false);
}

void CAudioEncodeTrack::Advance(int64_t end, AVRational base) {
  if (failed) return;
  limit = Samples(end, base);
  Encode(limit, false);
}

void CAudioEncodeTrack::Finish(int64_t end, AVRational base) {
  if (failed) return;
  // Set before the decoder is flushed, because Convert measures the last frames against it.
  limit = Samples(end, base);
  // Each stage is emptied into the next: decoder, graph, FIFO, encoder. In another order the sound
  // still held by an earlier stage would be lost.
  Decode(nullptr);
  if (failed || !Drain(true)) return;
  Encode(limit, true);
  if (!failed) SendToEncoder(nullptr);
  if (skipped > 0) {
    VLOG(3) << "Audio stream " << source.index << ": " << skipped
            << " packets or frames that did not decode were skipped";
  }
  if (ahead > 0) {
    VLOG(3) << "Audio stream " << source.index << ": " << ahead << " frames more than "
            << kAhead << " s past the pictures were dropped";
  }
  if (formats > 1) {
    // The first configuration is counted in formats as well, so one is taken off.
    VLOG(3) << "Audio stream " << source.index << ": its format changed " << formats - 1
            << " times; each change was converted";
  }
  if (clock.Jumps() > 0) {
    VLOG(3) << "Audio stream " << source.index << ": " << clock.Jumps()
            << " jumps of its clock closed up";
  }
}

void CAudioEncodeTrack::Skip(const std::string& why) {
  // Only the first reason is logged, so a damaged stream does not flood the log; Finish gives the
  // total.
  if (skipped++ == 0) {
    VLOG(3) << "Audio stream " << source.index << ": " << why << " is skipped";
  }
}

void CAudioEncodeTrack::Decode(const AVPacket* packet) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const int sent = avcodec.avcodec_send_packet(decoder.get(), packet);
  // A refused packet is counted, but the loop below still runs, since frames of earlier packets
  // may be waiting.
  if (sent < 0 && sent != AVERROR_EOF && sent != AVERROR(EAGAIN)) {
    Skip("a packet that does not decode (" + ErrorText(sent) + ")");
  }
  // One packet can give no frame or several. Reading until the decoder wants more input leaves it
  // ready for the next packet.
  while (!failed) {
    const int result = avcodec.avcodec_receive_frame(decoder.get(), decoded.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      Skip("a packet that does not decode (" + ErrorText(result) + ")");
      return;
    }
    Convert();
    GetAVUtilApi().av_frame_unref(decoded.get());
  }
}

void CAudioEncodeTrack::Convert() {
  AVFrame& frame = *decoded;
  if (frame.nb_samples <= 0 || frame.sample_rate <= 0 || frame.ch_layout.nb_channels <= 0) {
    Skip("a frame without samples, rate or channels");
    return;
  }
  // Must come before clock.Place, because Reconfigure calls TrustNext for this very frame.
  if (!graph.Matches(frame) && !Reconfigure()) return;
  int64_t time = frame.best_effort_timestamp;
  if (time == AV_NOPTS_VALUE) time = frame.pts;
  // A missing time must stay AV_NOPTS_VALUE, or the clock would take it for a real one.
  if (time != AV_NOPTS_VALUE) time -= origin;
  const int64_t start = clock.Place(time, frame.pkt_duration, source.time_base,
                                    frame.nb_samples, frame.sample_rate);
  const AVUtilApi& avutil = GetAVUtilApi();
  const int64_t end = avutil.av_rescale_q(limit, encoder->time_base, kMicroseconds);
  // Place has already moved the clock past this frame, so dropping it does not pull later frames
  // forward.
  if (start - end > kAhead * 1000000) {
    ++ahead;
    return;
  }
  // The graph gets times counted in samples at the frame's own rate: 500000 microseconds at 44100
  // Hz become 22050.
  frame.pts = avutil.av_rescale_q(start, kMicroseconds, AVRational{1, frame.sample_rate});
  if (!graph.Push(&frame)) Skip("a frame the conversion refuses");
  Drain(false);
}

bool CAudioEncodeTrack::Reconfigure() {
  // What the old graph holds goes on first; the new one starts where it ends.
  if (graph.Configured() && !Drain(true)) return false;
  // The first sample not yet produced: with nextSample 96000 and 500 samples in the FIFO, the new
  // graph begins at 96500.
  const int64_t first =
      placed ? nextSample + GetAVUtilApi().av_audio_fifo_size(fifo.get()) : firstSample;
  CAudioFilterGraph::Output output;
  // Each graph gives the encoder's own format, so sound from before and after a change can share
  // one FIFO.
  output.rate = encoder->sample_rate;
  output.format = encoder->sample_fmt;
  output.layout = encoder->ch_layout;
  output.frameSize = encoder->frame_size;
  std::string why;
  if (!graph.Configure(*decoded, output, first, &why)) {
    Skip("a frame that cannot be converted (" + why + ")");
    return false;
  }
  ++formats;
  clock.TrustNext();
  return true;
}

bool CAudioEncodeTrack::Drain(bool end) {
  // A null frame marks the end of input. Pull then hands out what the graph still holds until
  // kEnd, where Reset clears it for the next configuration.
  if (end && graph.Configured()) graph.Push(nullptr);
  const AVUtilApi& avutil = GetAVUtilApi();
  for (;;) {
    switch (graph.Pull(converted.get())) {
      case CAudioFilterGraph::PullResult::kAgain:
        return true;
      case CAudioFilterGraph::PullResult::kEnd:
        graph.Reset();
        return true;
      case CAudioFilterGraph::PullResult::kError:
        Fail("the audio conversion failed");
        return false;
      case CAudioFilterGraph::PullResult::kFrame:
        break;
    }
    // Only the first converted frame's time is used. Later frames are appended without a look at
    // theirs, so the graph's output must have no gaps, or the sound after a gap would come too
    // early.
    if (!placed) {
      placed = true;
      nextSample = converted->pts == AV_NOPTS_VALUE ? 0 : converted->pts;
    }
    const int written = avutil.av_audio_fifo_write(
        fifo.get(), reinterpret_cast<void**>(converted->extended_data), converted->nb_samples);
    avutil.av_frame_unref(converted.get());
    if (written < 0) {
      Fail("no memory");
      return false;
    }
  }
}

// With 3000 samples stored, a frame size of 1024 and room for 1500, the first pass encodes 1024
// and the second finds 476. Those wait for a later call unless last is set, when they go out as
// one short frame. Short frames are held back until then because encoders with a fixed frame size
// accept one only at the end.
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
  // A new frame each time, since the encoder may keep a reference to the one before.
  FramePtr frame(GetAVUtilApi().av_frame_alloc());
  if (!frame) {
    Fail("no memory");
    return false;
  }
  // av_frame_get_buffer works out the buffer size from the sample count, format and layout, so
  // these are set first.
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
  // Moves on by what was read from the FIFO, which keeps nextSample at the time of the oldest
  // stored sample.
  nextSample += samples;
  SendToEncoder(frame.get());
  return !failed;
}

void CAudioEncodeTrack::SendToEncoder(const AVFrame* frame) {
  const AVCodecApi& avcodec = GetAVCodecApi();
  const int sent = avcodec.avcodec_send_frame(encoder.get(), frame);
  if (sent < 0) {
    Fail("the " + encoderName + " encoder refused samples: " + ErrorText(sent));
    return;
  }
  // Reading until the encoder wants more makes room for the next frame. After a null frame the
  // loop runs to AVERROR_EOF and so collects the last packets.
  while (!failed) {
    const int result = avcodec.avcodec_receive_packet(encoder.get(), encoded.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
    if (result < 0) {
      Fail("the " + encoderName + " encoder failed: " + ErrorText(result));
      return;
    }
    Emit(*encoded);
  }
}

void CAudioEncodeTrack::Emit(AVPacket& packet) {
  // With firstSample 96000 and an encoder delay of 1024 samples, the first packet has time 94976
  // and is dropped; the next, at 96000, follows the copied ones.
  if (continuing && packet.pts != AV_NOPTS_VALUE && packet.pts < firstSample) {
    // The encoder's delay: sound before the copied packets' end, which they hold.
    GetAVCodecApi().av_packet_unref(&packet);
    return;
  }
  if (adts) {
    // Read before av_grow_packet, which adds the header's size to packet.size.
    const size_t payload = static_cast<size_t>(packet.size);
    uint8_t header[kAdtsHeaderSize];
    if (!WriteAdtsHeader(adtsConfig, payload, header) ||
        GetAVCodecApi().av_grow_packet(&packet, kAdtsHeaderSize) < 0) {
      GetAVCodecApi().av_packet_unref(&packet);
      Fail("a packet does not take an ADTS header");
      return;
    }
    // av_grow_packet adds room at the end and may move the data, so packet.data is read again
    // here. The old and new places overlap, which memcpy does not allow.
    std::memmove(packet.data + kAdtsHeaderSize, packet.data, payload);
    std::memcpy(packet.data, header, kAdtsHeaderSize);
  }
  Write(packet, encoder->time_base);
}
