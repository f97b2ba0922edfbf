#include "audio/AudioTrack.h"

#include "support/Log.h"

namespace {
constexpr const char* kLogTag = "NVTRN";
constexpr const char* kLogSource = "AudioTrack";
}  // namespace

CAudioTrack::CAudioTrack(const AVStream& s) : source(s) {}

bool CAudioTrack::AddStream(AVFormatContext& context, std::string* why) {
  if (!Prepare(context, why)) return false;
  AVStream* made = GetAVFormatApi().avformat_new_stream(&context, nullptr);
  // A stream cannot be taken off the context again; one left without parameters (out of
  // memory only) makes the header fail, as any other allocation failure there does.
  if (!made || !Describe(*made)) {
    *why = "no memory for the stream";
    return false;
  }
  output = made;
  const AVUtilApi& avutil = GetAVUtilApi();
  const AVDictionaryEntry* language = avutil.av_dict_get(source.metadata, "language", nullptr, 0);
  if (language) avutil.av_dict_set(&output->metadata, "language", language->value, 0);
  return true;
}

int64_t CAudioTrack::ToSource(int64_t value, AVRational base) const {
  return GetAVUtilApi().av_rescale_q(value, base, source.time_base);
}

void CAudioTrack::Write(AVPacket& packet, AVRational from) {
  GetAVCodecApi().av_packet_rescale_ts(&packet, from, output->time_base);
  packet.stream_index = output->index;
  packet.pos = -1;
  if (!writer || !writer(packet)) Fail("the muxer refused a packet");
}

void CAudioTrack::Fail(const std::string& why) {
  if (failed) return;
  failed = true;
  VLOG(3) << "Audio stream " << source.index << " left out from here on: " << why;
}
