#include "fuzz/CarryAudio.h"

#include <algorithm>

#include "audio/AudioCarrier.h"
#include "fuzz/MemoryFile.h"
#include "support/FFmpegPtr.h"

namespace {

constexpr int kMaxPackets = 3000;
constexpr AVRational kMicroseconds{1, 1000000};
constexpr int64_t kFarthest = int64_t{1} << 40;  // microseconds: far beyond any test's clip
constexpr int64_t kPicture = 40000;              // microseconds
constexpr int64_t kLongestSound = 60000000;      // of an input without video
const char* const kMuxers[] = {"mp4", "matroska", "flv"};
const AudioMode kModes[] = {AudioMode::kAac, AudioMode::kAuto, AudioMode::kCopy};

// Output bytes go nowhere; the position is kept for the muxers that seek back to patch a
// header.
int Discard(void* position, uint8_t*, int size) {
  *static_cast<int64_t*>(position) += size;
  return size;
}
int64_t Seek(void* position, int64_t offset, int whence) {
  int64_t& at = *static_cast<int64_t*>(position);
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: return at = offset;
    case SEEK_CUR: return at += offset;
    default: return -1;  // SEEK_END, AVSEEK_SIZE: no size
  }
}

// A packet's time in microseconds, 0 when it has none or a damaged one.
int64_t Microseconds(const AVPacket& packet, AVRational base) {
  const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  if (time == AV_NOPTS_VALUE) return 0;
  const int64_t us = GetAVUtilApi().av_rescale_q(time, base, kMicroseconds);
  return std::clamp<int64_t>(us, -kFarthest, kFarthest);
}

// Reads every packet of `input` into `carrier`; returns how many it handed on. The video's
// end moves on as a job's would: by one picture (40 ms) for each video packet. An input
// without video ends with its latest sound, but within a minute.
int Feed(AVFormatContext& input, CAudioCarrier& carrier) {
  const AVFormatApi& avformat = GetAVFormatApi();
  PacketPtr packet(GetAVCodecApi().av_packet_alloc());
  if (!packet) return 0;
  int packets = 0;
  int64_t pictures = 0;
  int64_t latest = 0;
  bool originSet = false;
  while (packets < kMaxPackets && avformat.av_read_frame(&input, packet.get()) >= 0) {
    const AVStream& stream = *input.streams[packet->stream_index];
    const int64_t time = Microseconds(*packet, stream.time_base);
    if (!originSet) {
      carrier.SetOrigin(time, kMicroseconds);
      originSet = true;
    }
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      carrier.Advance(++pictures * kPicture, kMicroseconds);
    } else {
      carrier.Take(*packet);
      latest = std::max(latest, time);
    }
    GetAVCodecApi().av_packet_unref(packet.get());
    ++packets;
  }
  carrier.Finish(pictures > 0 ? pictures * kPicture : std::min(latest, kLongestSound),
                 kMicroseconds);
  return packets;
}

}  // namespace

int CarryAudio(const uint8_t* data, size_t size) {
  if (size < 1) return -1;
  const uint8_t choice = data[0];
  MemoryFile file(data + 1, size - 1);
  if (!file.ok()) return -1;
  EnsureFFmpegRegistered();
  const AVFormatApi& avformat = GetAVFormatApi();
  AVFormatContext* opened = nullptr;
  if (avformat.avformat_open_input(&opened, file.path().c_str(), nullptr, nullptr) < 0) return -1;
  const InputContextPtr input(opened);
  if (avformat.avformat_find_stream_info(input.get(), nullptr) < 0) return -1;

  AVFormatContext* made = nullptr;
  avformat.avformat_alloc_output_context2(&made, nullptr, kMuxers[choice % 3], nullptr);
  if (!made) return -1;
  const OutputContextPtr output(made);
  uint8_t* buffer = static_cast<uint8_t*>(GetAVUtilApi().av_malloc(4096));
  if (!buffer) return -1;
  int64_t position = 0;
  output->pb = avformat.avio_alloc_context(buffer, 4096, 1, &position, nullptr, Discard, Seek);
  if (!output->pb) {
    GetAVUtilApi().av_free(buffer);
    return -1;
  }
  const IOContextPtr io(output->pb);

  AudioSettings settings;
  settings.mode = kModes[(choice / 3) % 3];
  settings.allStreams = true;
  CAudioCarrier carrier(input.get(), settings);
  carrier.AddStreams(*output);
  int packets = 0;
  if (carrier.Carries() && avformat.avformat_write_header(output.get(), nullptr) >= 0) {
    AVFormatContext* muxer = output.get();
    carrier.Start([muxer](AVPacket& packet) {
      return GetAVFormatApi().av_interleaved_write_frame(muxer, &packet) >= 0;
    });
    packets = Feed(*input, carrier);
    avformat.av_write_trailer(output.get());
  }
  output->pb = nullptr;  // the I/O context is io's; the output's deleter must not close it
  return packets;
}
