/*
 * Passes compressed audio packets on with only their times moved until the source's parameters
 * change, then hands the sound to an encoder that writes into the same output stream. Describe
 * must run before the first packet, since it records the parameters that ChangeIn and Fits compare
 * with. Take queues packets in pending, and Advance writes those that start before the video's
 * end. Once Switch has run, either rest takes the packets in place of the queue or ended drops
 * them, while packets already queued can still be written.
 */
#include "audio/AudioCopyTrack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio/AudioEncodeTrack.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "AudioCopyTrack";

// The flags of parameter-change side data, as FFmpeg lays it out (little-endian words after
// the flags, in this order); the channel ones are deprecated in its headers.
constexpr uint32_t kChangeChannelCount = 1;
constexpr uint32_t kChangeChannelLayout = 2;
constexpr uint32_t kChangeSampleRate = 4;

// The top byte is cast before its shift because data[3] promotes to int, where a value of 128 or
// more moved up by 24 bits does not fit.
uint32_t ReadLittle32(const uint8_t* data) {
  return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

std::string RateAndChannels(int rate, int channels) {
  return std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels";
}

bool Named(const AVOutputFormat& format, const char* name) {
  return format.name && std::strcmp(format.name, name) == 0;
}
}  // namespace

namespace {
bool Takes(const AVOutputFormat& output, AVCodecID id) {
  // avformat_query_codec gives 1 for a codec the container takes, 0 for one it does not and a
  // negative error when it cannot tell; the last counts as no.
  if (GetAVFormatApi().avformat_query_codec(&output, id, FF_COMPLIANCE_NORMAL) != 1) return false;
  if (Named(output, "mp4")) {
    return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 ||
           id == AV_CODEC_ID_OPUS || id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3 ||
           id == AV_CODEC_ID_ALAC;
  }
  if (Named(output, "flv")) return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3;
  return true;
}
}  // namespace

bool ContainerTakes(const AVOutputFormat& output, const AVCodecParameters& codec) {
  return Takes(output, codec.codec_id);
}

bool ContainerTakes(const char* muxer, const char* codec) {
  if (!muxer || !codec) return false;
  const AVOutputFormat* output = GetAVFormatApi().av_guess_format(muxer, nullptr, nullptr);
  const AVCodecDescriptor* described = GetAVCodecApi().avcodec_descriptor_get_by_name(codec);
  return output && described && Takes(*output, described->id);
}

CAudioCopyTrack::CAudioCopyTrack(const AVStream& s, int64_t b)
    : CAudioTrack(s), bitrate(b), overlaps(s.time_base, true) {}

CAudioCopyTrack::~CAudioCopyTrack() = default;

bool CAudioCopyTrack::Prepare(const AVFormatContext& context, std::string* why) {
  if (ContainerTakes(*context.oformat, *source.codecpar)) return true;
  *why = std::string("the container does not take ") +
         GetAVCodecApi().avcodec_get_name(source.codecpar->codec_id);
  return false;
}

bool CAudioCopyTrack::Describe(AVStream& stream) {
  if (GetAVCodecApi().avcodec_parameters_copy(stream.codecpar, source.codecpar) < 0) return false;
  stream.codecpar->codec_tag = 0;  // the output's own tag for the codec
  stream.time_base = source.time_base;
  // Kept as copies because source.codecpar can change while the demuxer reads on; ChangeIn
  // compares the two.
  codec = source.codecpar->codec_id;
  rate = source.codecpar->sample_rate;
  channels = source.codecpar->ch_layout.nb_channels;
  profile = source.codecpar->profile;
  if (codec == AV_CODEC_ID_AAC) {
    // Without extradata that parses, aacKnown is false and AacChange takes the first configuration
    // it finds in a packet.
    aacKnown = ParseAudioSpecificConfig(
        stream.codecpar->extradata,
        static_cast<size_t>(std::max(stream.codecpar->extradata_size, 0)), &aac);
  }
  return true;
}

// The checks go from the demuxer's parameters to side data to the packet's own header, and the
// first difference found is the answer. The call also stores state: AacChange and MpegAudioChange
// keep the first configuration they read as the stream's.
std::string CAudioCopyTrack::ChangeIn(const AVPacket& packet) {
  const AVCodecParameters& now = *source.codecpar;
  if (now.codec_id != codec) {
    return std::string(GetAVCodecApi().avcodec_get_name(codec)) + " → " +
           GetAVCodecApi().avcodec_get_name(now.codec_id);
  }
  // A rate or channel count of 0 is one the demuxer does not know, which is no change by itself.
  if ((now.sample_rate > 0 && now.sample_rate != rate) ||
      (now.ch_layout.nb_channels > 0 && now.ch_layout.nb_channels != channels)) {
    return RateAndChannels(rate, channels) + " → " +
           RateAndChannels(now.sample_rate, now.ch_layout.nb_channels);
  }
  size_t size = 0;
  const uint8_t* change =
      GetAVCodecApi().av_packet_get_side_data(&packet, AV_PKT_DATA_PARAM_CHANGE, &size);
  if (change && size >= 4) {
    const uint32_t flags = ReadLittle32(change);
    size_t at = 4;
    int newRate = rate, newChannels = channels;
    if ((flags & kChangeChannelCount) && size >= at + 4) {
      newChannels = static_cast<int>(ReadLittle32(change + at));
      at += 4;
    }
    // The layout is not read, but its 8 bytes move the rate: with flags 6 the rate is at byte 12,
    // so the data must have at least 16 bytes.
    if (flags & kChangeChannelLayout) at += 8;
    if ((flags & kChangeSampleRate) && size >= at + 4) {
      newRate = static_cast<int>(ReadLittle32(change + at));
    }
    // Side data that repeats the present values is no change, and the checks below still run.
    if (newRate != rate || newChannels != channels) {
      return RateAndChannels(rate, channels) + " → " + RateAndChannels(newRate, newChannels);
    }
  }
  // AAC leaves here, so its new extradata is compared by parsed configuration in AacChange and not
  // byte by byte below.
  if (codec == AV_CODEC_ID_AAC) return AacChange(packet);
  if (codec == AV_CODEC_ID_MP1 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP3) {
    const std::string change = MpegAudioChange(packet);
    if (!change.empty()) return change;
  }
  const uint8_t* extradata =
      GetAVCodecApi().av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  const AVCodecParameters& mine = *output->codecpar;
  // Sizes are compared first, so memcmp runs on blocks of equal length, and two empty
  // configurations count as equal.
  if (extradata && (size != static_cast<size_t>(std::max(mine.extradata_size, 0)) ||
                    (size > 0 && std::memcmp(extradata, mine.extradata, size) != 0))) {
    return "a new codec configuration";
  }
  return "";
}

std::string CAudioCopyTrack::AacChange(const AVPacket& packet) {
  size_t size = 0;
  const uint8_t* extradata =
      GetAVCodecApi().av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
  AacConfig config;
  bool found = extradata && ParseAudioSpecificConfig(extradata, size, &config);
  // The packet's ADTS header is tried only when no side data parsed.
  if (!found && ParseAdtsHeader(packet.data, static_cast<size_t>(std::max(packet.size, 0)),
                                &config)) {
    found = true;
    // The first header configures the stream: the muxers make its configuration of it.
    if (!aacKnown) adts = true;
  }
  if (!found) return "";
  if (!aacKnown) {
    aacKnown = true;
    aac = config;
    return "";
  }
  if (config == aac) return "";
  return AacConfigText(aac) + " → " + AacConfigText(config);
}

std::string CAudioCopyTrack::MpegAudioChange(const AVPacket& packet) {
  MpegAudioFormat format;
  // A packet whose header does not parse tells nothing about the format, so it counts as no change
  // here.
  if (!ParseMpegAudioHeader(packet.data, static_cast<size_t>(std::max(packet.size, 0)),
                            &format)) {
    return "";
  }
  if (!mpegKnown) {
    mpegKnown = true;
    mpeg = format;
    return "";
  }
  if (format == mpeg) return "";
  return RateAndChannels(mpeg.rate, mpeg.channels) + " → " +
         RateAndChannels(format.rate, format.channels);
}

// Makes rest, or sets ended when the stream cannot go on. The packet is read only for its time in
// the log; the caller passes it to rest afterwards.
void CAudioCopyTrack::Switch(const AVPacket& packet, const std::string& what) {
  const int64_t start = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  char at[32];
  std::snprintf(at, sizeof at, "%.3f",
                start == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(start - origin) *
                                                    av_q2d(source.time_base));
  const std::string name = GetAVCodecApi().avcodec_get_name(codec);
  CAudioEncodeTrack::Continuation continuation;
  continuation.into = output;
  continuation.writer = writer;
  continuation.origin = origin;
  continuation.adts = adts;
  // Encoded sound begins at the sample where copying ended: copiedEnd 180000 in a base of 1/90000
  // gives 96000 at 48000 Hz.
  continuation.firstSample =
      copiedAny ? std::max<int64_t>(GetAVUtilApi().av_rescale_q(copiedEnd, source.time_base,
                                                                AVRational{1, rate}),
                                    0)
                : 0;
  rest = std::make_unique<CAudioEncodeTrack>(source, bitrate);
  std::string why;
  // Continue must come before Fits, which reads the configuration of the encoder that Continue
  // opens.
  if (rate <= 0 || !rest->Continue(continuation, &why) || !Fits(rest->Encoder(), &why)) {
    rest.reset();
    ended = true;
    VLOG(3) << "Audio stream " << source.index << " ends at " << at
            << " s of the output: its parameters change there (" << what
            << ") and its sound cannot be encoded on in " << name
            << " as the stream began: " << why;
    return;
  }
  VLOG(3) << "Audio stream " << source.index << ": its parameters change at " << at
          << " s of the output (" << what << "); from there its sound is encoded in " << name
          << " at " << RateAndChannels(rate, channels) << ", as the stream began";
  // rest did not exist during the earlier Advance calls, so it gets the last limit now; it encodes
  // up to that limit and drops frames too far past it.
  if (limitKnown) rest->Advance(limitEnd, limitBase);
}

bool CAudioCopyTrack::Fits(const AVCodecContext& encoder, std::string* why) const {
  const size_t size = static_cast<size_t>(std::max(encoder.extradata_size, 0));
  if (codec == AV_CODEC_ID_AAC) {
    if (profile == FF_PROFILE_AAC_HE || profile == FF_PROFILE_AAC_HE_V2) {
      *why = "the stream is HE-AAC, which the encoder does not make";
      return false;
    }
    AacConfig made;
    if (!aacKnown || !ParseAudioSpecificConfig(encoder.extradata, size, &made)) {
      *why = "the configurations cannot be compared";
      return false;
    }
    // Parsed configurations are compared, so extradata that differs only in bytes the parser does
    // not keep still fits.
    if (made != aac) {
      *why = "the encoder gives " + AacConfigText(made) + ", the stream has " +
             AacConfigText(aac);
      return false;
    }
    return true;
  }
  // For other codecs the bytes must be equal; a codec with no extradata on either side passes with
  // both sizes 0.
  const AVCodecParameters& mine = *output->codecpar;
  if (size != static_cast<size_t>(std::max(mine.extradata_size, 0)) ||
      (size > 0 && std::memcmp(encoder.extradata, mine.extradata, size) != 0)) {
    *why = "the encoder's configuration is not the stream's";
    return false;
  }
  return true;
}

void CAudioCopyTrack::Take(const AVPacket& packet) {
  if (failed || ended || (packet.flags & AV_PKT_FLAG_CORRUPT)) return;
  if (rest) {
    rest->Take(packet);
    return;
  }
  const std::string change = ChangeIn(packet);
  if (!change.empty()) {
    Switch(packet, change);
    if (rest) rest->Take(packet);
    return;
  }
  PacketPtr copy(GetAVCodecApi().av_packet_alloc());
  // The reference shares the packet's data, while its times can be moved without touching the
  // caller's packet.
  if (!copy || GetAVCodecApi().av_packet_ref(copy.get(), &packet) < 0) return;
  // Must come before start is read, so that the cut at the origin and copiedEnd go by the
  // corrected times.
  overlaps.Place(*copy);
  const int64_t start = copy->pts != AV_NOPTS_VALUE ? copy->pts : copy->dts;
  // A packet that straddles the origin is kept, starting before 0: MP4 gives it an edit
  // list that skips the part before the picture, Matroska and FLV move every stream by
  // the same fraction of a packet. Only packets that end by the origin are cut.
  if (start == AV_NOPTS_VALUE) return;
  const int64_t end = start + std::max<int64_t>(copy->duration, 0);
  // With origin 1000, a packet at 980 lasting 21 ends at 1001 and is kept, with time -20; one at
  // 979 ends at 1000 and is cut. A packet without a duration is kept when it starts at the origin
  // or later.
  if (end <= origin && (copy->duration > 0 || start < origin)) return;
  copy->dts = copy->dts != AV_NOPTS_VALUE ? copy->dts - origin : start - origin;
  copy->pts = start - origin;
  // The end never moves back, even when a packet ends before an earlier one did, so that encoded
  // sound does not start inside copied sound.
  copiedEnd = copiedAny ? std::max(copiedEnd, end - origin) : end - origin;
  copiedAny = true;
  pending.push_back(std::move(copy));
}

void CAudioCopyTrack::TakeOverlap(const AVPacket& packet) {
  if (failed || ended || (packet.flags & AV_PKT_FLAG_CORRUPT)) return;
  if (!rest) {
    // ChangeIn runs even for a packet that is then dropped, so an overlap packet can give the
    // stream its first AAC or MPEG audio configuration.
    const std::string change = ChangeIn(packet);
    if (change.empty()) return;
    Switch(packet, change);
  }
  if (rest) rest->Take(packet);
}

void CAudioCopyTrack::Advance(int64_t end, AVRational base) {
  // Kept for Switch, which passes the limit to a rest made later.
  limitKnown = true;
  limitEnd = end;
  limitBase = base;
  const int64_t limit = ToSource(end, base);
  // Only the start is tested: with limit 90000, a packet from 89000 to 91000 is written whole. The
  // loop stops at the first packet that starts at the limit or later.
  while (!failed && !pending.empty() && pending.front()->pts < limit) {
    Write(*pending.front(), source.time_base);
    pending.pop_front();
  }
  if (rest) rest->Advance(end, base);
}

void CAudioCopyTrack::Finish(int64_t end, AVRational base) {
  Advance(end, base);
  // Unless writing failed, what is left starts at or after the end and is dropped.
  pending.clear();
  if (rest) rest->Finish(end, base);
}
