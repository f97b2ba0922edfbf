#include "audio/AudioCarrier.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "audio/AudioCopyTrack.h"
#include "audio/AudioEncodeTrack.h"
#include "decoder/StreamInfo.h"
#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "AudioCarrier";

// Packets kept while no picture has come yet. Audio read that long before the first
// picture (about 40 s of AAC) lies before the origin, where it is cut anyway.
constexpr size_t kMaxEarlyPackets = 2048;

bool IsAudio(const AVStream& stream) {
  return stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

// True when "first" takes `stream` rather than `chosen`, which comes before it.
bool Better(const AVStream& stream, const AVStream& chosen) {
  const bool known = !AudioParametersUnknown(stream);
  if (known != !AudioParametersUnknown(chosen)) return known;
  return (stream.disposition & AV_DISPOSITION_DEFAULT) &&
         !(chosen.disposition & AV_DISPOSITION_DEFAULT);
}
}  // namespace

CAudioCarrier::CAudioCarrier(const AVFormatContext* source, const AudioSettings& s)
    : input(source), settings(s), placed(GetAVCodecApi().av_packet_alloc()) {}

CAudioCarrier::~CAudioCarrier() = default;

// "first": the audio stream the container marks as its default, else the first one; a
// stream whose parameters are known before one whose are not.
std::vector<int32_t> CAudioCarrier::ChosenStreams() const {
  std::vector<int32_t> chosen;
  if (!input || settings.mode == AudioMode::kNone) return chosen;
  int32_t first = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream& stream = *input->streams[i];
    if (!IsAudio(stream)) continue;
    if (settings.allStreams) {
      chosen.push_back(static_cast<int32_t>(i));
    } else if (first < 0 || Better(stream, *input->streams[first])) {
      first = static_cast<int32_t>(i);
    }
  }
  if (!settings.allStreams && first >= 0) chosen.push_back(first);
  return chosen;
}

std::unique_ptr<CAudioTrack> CAudioCarrier::MakeTrack(const AVStream& stream,
                                                      const AVOutputFormat& output) const {
  const bool copy = settings.mode == AudioMode::kCopy ||
                    (settings.mode == AudioMode::kAuto && ContainerTakes(output, *stream.codecpar));
  if (copy) return std::make_unique<CAudioCopyTrack>(stream, settings.bitrate);
  return std::make_unique<CAudioEncodeTrack>(stream, settings.bitrate);
}

void CAudioCarrier::AddStreams(AVFormatContext& output) {
  // FLV has room for one audio stream.
  const bool single = output.oformat->name && std::strcmp(output.oformat->name, "flv") == 0;
  for (const int32_t index : ChosenStreams()) {
    const AVStream& stream = *input->streams[index];
    if (single && !tracks.empty()) {
      VLOG(3) << "Audio stream " << index << " left out: FLV holds one audio stream";
      continue;
    }
    std::string why;
    if (!AddTrack(stream, output, &why)) {
      VLOG(3) << "Audio stream " << index << " ("
              << GetAVCodecApi().avcodec_get_name(stream.codecpar->codec_id)
              << ") left out: " << why;
    }
  }
}

bool CAudioCarrier::AddTrack(const AVStream& stream, AVFormatContext& output, std::string* why) {
  // Neither a muxer nor a decoder takes a stream of unknown rate or channels: one that the
  // input's longer look found no packets for (an announced stream that stays empty, sound
  // that starts later than that look goes) is left out.
  if (AudioParametersUnknown(stream)) {
    *why = "its sample rate and channels are not known";
    return false;
  }
  std::unique_ptr<CAudioTrack> track = MakeTrack(stream, *output.oformat);
  if (!track->AddStream(output, why)) return false;
  times.emplace(stream.index, StreamTimes(stream.time_base));
  tracks.push_back(std::move(track));
  return true;
}

void CAudioCarrier::Start(const CAudioTrack::Writer& writer) {
  started = true;
  for (const auto& track : tracks) track->Start(writer);
}

CAudioTrack* CAudioCarrier::TrackFor(int32_t sourceIndex) const {
  for (const auto& track : tracks) {
    if (track->SourceIndex() == sourceIndex) return track.get();
  }
  return nullptr;
}

void CAudioCarrier::Take(const AVPacket& packet) {
  CAudioTrack* track = started ? TrackFor(packet.stream_index) : nullptr;
  if (!track) return;
  if (originSet) {
    const AVCodecApi& avcodec = GetAVCodecApi();
    if (!placed || avcodec.av_packet_ref(placed.get(), &packet) < 0) return;
    StreamTimes& stream = times.at(packet.stream_index);
    if (!stream.seen) {
      stream.seen = true;
      if (placed->duration <= 0 && placed->dts != AV_NOPTS_VALUE) {
        stream.first = std::move(placed);
        placed.reset(avcodec.av_packet_alloc());
        return;
      }
    } else if (stream.first) {
      PlaceFirst(*stream.first, *placed);
      Hand(*stream.first, stream, *track);
      stream.first.reset();
    }
    Hand(*placed, stream, *track);
    return;
  }
  Packet copy(GetAVCodecApi().av_packet_alloc());
  if (!copy || GetAVCodecApi().av_packet_ref(copy.get(), &packet) < 0) return;
  if (early.size() == kMaxEarlyPackets) early.pop_front();
  early.push_back(std::move(copy));
}

void CAudioCarrier::Hand(AVPacket& packet, StreamTimes& stream, CAudioTrack& track) {
  const int64_t source = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  const bool jumped = Place(packet, stream);
  if (jumped && videoShiftKnown && stream.held.empty()) {
    // The pictures' jump may have come already, since the packet before.
    stream.heldSource = source;
    stream.jumpsBefore = stream.jumpsSeen;
  } else if (stream.held.empty()) {
    Give(packet, stream, track);
    GetAVCodecApi().av_packet_unref(&packet);
    return;
  }
  Packet copy(GetAVCodecApi().av_packet_alloc());
  if (copy && GetAVCodecApi().av_packet_ref(copy.get(), &packet) >= 0) {
    stream.held.push_back(std::move(copy));
  }
  GetAVCodecApi().av_packet_unref(&packet);
  Release(stream, track, false);
}

void CAudioCarrier::Give(AVPacket& packet, StreamTimes& stream, CAudioTrack& track) {
  if (packet.dts == AV_NOPTS_VALUE) return;  // the tracks skip it too
  stream.handedEnd = packet.dts + std::max<int64_t>(packet.duration, 0);
  stream.jumpsSeen = videoJumps;
  if (!PastThePictures(packet, stream)) {
    track.Take(packet);
    return;
  }
  if (!stream.droppedPast) {
    stream.droppedPast = true;
    VLOG(6) << "Audio stream " << packet.stream_index
            << ": sound past the pictures is dropped as it is read";
  }
}

void CAudioCarrier::Release(StreamTimes& stream, CAudioTrack& track, bool now) {
  if (stream.held.empty()) return;
  const AVUtilApi& avutil = GetAVUtilApi();
  const AVRational base = input->streams[track.SourceIndex()]->time_base;
  const AVRational us{1, AV_TIME_BASE};
  const bool jumped = videoJumps > stream.jumpsBefore;
  const int64_t span = stream.held.back()->dts - stream.held.front()->dts;
  if (!jumped && !now && span < avutil.av_rescale_q(kHoldSeconds, AVRational{1, 1}, base)) return;
  int64_t shift = 0;
  if (jumped) {
    // The pictures put the source's time `heldSource` at output time `wanted`.
    const __int128 wanted = __int128{avutil.av_rescale_q(stream.heldSource, base, us)} -
                            originUs + videoShift - videoFrame;
    const __int128 placedAt =
        avutil.av_rescale_q(stream.held.front()->dts - stream.origin, base, us);
    // More than a second apart: the pictures' jump is another one.
    if (wanted - placedAt < AV_TIME_BASE && placedAt - wanted < AV_TIME_BASE)
      shift = avutil.av_rescale_q(static_cast<int64_t>(wanted - placedAt), us, base);
  }
  stream.timeline.Shift(shift);
  for (const Packet& packet : stream.held) {
    packet->dts += shift;
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += shift;
    // Sound that the move puts over what went before it is an overlap: dropped, unless
    // the track trims it itself (an encoder keeps the part after, and the packet's own
    // time, where the packets after it may have times the demuxer made up).
    if (packet->dts >= stream.handedEnd) {
      Give(*packet, stream, track);
    } else {
      track.TakeOverlap(*packet);
    }
  }
  stream.held.clear();
}

void CAudioCarrier::PlaceFirst(AVPacket& first, const AVPacket& second) const {
  if (second.dts == AV_NOPTS_VALUE) return;
  const AVStream& stream = *input->streams[first.stream_index];
  const AVUtilApi& avutil = GetAVUtilApi();
  // 128-bit: the times are a file's, any 64-bit values.
  const __int128 gap = __int128{second.dts} - first.dts;
  if (gap <= avutil.av_rescale_q(1, AVRational{1, 1}, stream.time_base)) return;
  int64_t duration = second.duration;
  if (duration <= 0 && stream.codecpar->frame_size > 0 && stream.codecpar->sample_rate > 0) {
    duration = avutil.av_rescale_q(stream.codecpar->frame_size,
                                   AVRational{1, stream.codecpar->sample_rate}, stream.time_base);
  }
  const __int128 dts = __int128{second.dts} - std::max<int64_t>(duration, 1);
  const __int128 pts = first.pts != AV_NOPTS_VALUE ? dts + (__int128{first.pts} - first.dts) : dts;
  if (dts <= INT64_MIN || pts <= INT64_MIN || pts > INT64_MAX) return;
  first.dts = static_cast<int64_t>(dts);
  first.pts = static_cast<int64_t>(pts);
}

bool CAudioCarrier::Place(AVPacket& packet, StreamTimes& stream) {
  const int64_t before = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
  switch (stream.timeline.Place(packet)) {
    case CAudioTimeline::Placed::kJumpClosed: {
      const AVRational base = input->streams[packet.stream_index]->time_base;
      VLOG(4) << "Audio stream " << packet.stream_index << ": the clock jumps by "
              << static_cast<double>(stream.timeline.LastJump()) * av_q2d(base) << " s at "
              << static_cast<double>(before) * av_q2d(base) << " s; closed up";
      return true;
    }
    case CAudioTimeline::Placed::kMoved:
      ++stream.moved;
      return false;
    case CAudioTimeline::Placed::kAsItWas:
    case CAudioTimeline::Placed::kNoTime:
      return false;
  }
  return false;
}

bool CAudioCarrier::PastThePictures(const AVPacket& packet, const StreamTimes& stream) const {
  if (!videoEndKnown || packet.dts == AV_NOPTS_VALUE) return false;
  const AVUtilApi& avutil = GetAVUtilApi();
  const AVRational base = input->streams[packet.stream_index]->time_base;
  // 128-bit: the times are a file's, any 64-bit values.
  const __int128 limit = __int128{avutil.av_rescale_q(videoEnd, videoBase, base)} +
                         avutil.av_rescale_q(kLead, AVRational{1, 1}, base);
  return __int128{packet.dts} - stream.origin > limit;
}

void CAudioCarrier::SetOrigin(int64_t time, AVRational base) {
  if (originSet || !started) return;
  originSet = true;
  for (const auto& track : tracks) {
    const AVRational sourceBase = input->streams[track->SourceIndex()]->time_base;
    const int64_t origin = GetAVUtilApi().av_rescale_q(time, base, sourceBase);
    originUs = GetAVUtilApi().av_rescale_q(time, base, AVRational{1, AV_TIME_BASE});
    track->SetOrigin(origin);
    times.at(track->SourceIndex()).origin = origin;
  }
  while (!early.empty()) {
    Take(*early.front());
    early.pop_front();
  }
}

void CAudioCarrier::Advance(int64_t end, AVRational base, int64_t picture,
                            AVRational pictureBase) {
  const AVUtilApi& avutil = GetAVUtilApi();
  const AVRational us{1, AV_TIME_BASE};
  // Output minus input: the same from picture to picture until the pictures' clock
  // closes a jump. 128-bit: the times are a file's, any 64-bit values.
  const __int128 shift = __int128{avutil.av_rescale_q(end, base, us)} -
                         avutil.av_rescale_q(picture, pictureBase, us) + originUs;
  const int64_t clamped = static_cast<int64_t>(
      std::clamp<__int128>(shift, INT64_MIN / 2, INT64_MAX / 2));
  if (videoShiftKnown && (clamped - videoShift > AV_TIME_BASE / 2 ||
                          videoShift - clamped > AV_TIME_BASE / 2)) {
    ++videoJumps;
  }
  // The first picture starts at 0: its shift is the one frame by which an end is later
  // than a start.
  if (!videoShiftKnown) videoFrame = clamped;
  videoShiftKnown = true;
  videoShift = clamped;
  for (const auto& track : tracks) Release(times.at(track->SourceIndex()), *track, false);
  Advance(end, base);
}

void CAudioCarrier::Advance(int64_t end, AVRational base) {
  videoEndKnown = true;
  videoEnd = end;
  videoBase = base;
  for (const auto& track : tracks) track->Advance(end, base);
}

void CAudioCarrier::Finish(int64_t end, AVRational base) {
  if (started && !originSet) return;  // no picture: no audio either
  for (const auto& track : tracks) {
    StreamTimes& stream = times.at(track->SourceIndex());
    if (stream.first) Hand(*stream.first, stream, *track);
    stream.first.reset();
    Release(stream, *track, true);
    track->Finish(end, base);
  }
  early.clear();
  for (const auto& [index, stream] : times) {
    if (stream.moved > 0) {
      VLOG(4) << "Audio stream " << index << ": " << stream.moved
              << " packets whose time repeated or went back were moved after the one before";
    }
  }
}
