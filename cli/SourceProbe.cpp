#include "SourceProbe.h"

#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

namespace vandrel_cli {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

InputPtr OpenInput(const std::string& path) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) != 0) return nullptr;
  InputPtr input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

bool IsVideo(const AVStream* stream) {
  return stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// Pixel aspect as the library reads it: the codec's, else the stream's, else square.
Ratio SampleAspect(const AVStream* stream) {
  AVRational sar = stream->codecpar->sample_aspect_ratio;
  if (sar.num == 0) sar = stream->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) return Ratio{1, 1};
  return Ratio{sar.num, sar.den};
}

double Duration(const AVFormatContext* input, const AVStream* stream) {
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  }
  if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    return static_cast<double>(input->duration) / AV_TIME_BASE;
  }
  return 0.0;
}

double FrameRate(const AVStream* stream) {
  for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
    if (rate.num > 0 && rate.den > 0) return av_q2d(rate);
  }
  return 0.0;
}

}  // namespace

std::optional<SourceInfo> ProbeSource(const std::string& path, std::optional<int32_t> requested) {
  const InputPtr input = OpenInput(path);
  if (!input) return std::nullopt;
  SourceInfo info;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (IsVideo(input->streams[i])) info.videoStreams.push_back(static_cast<int32_t>(i));
  }
  if (info.videoStreams.empty()) return std::nullopt;
  if (requested) {
    info.streamIndex = *requested;
  } else {
    const int best = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    info.streamIndex = best >= 0 ? best : info.videoStreams.front();
  }
  if (info.streamIndex < 0 || static_cast<unsigned>(info.streamIndex) >= input->nb_streams ||
      !IsVideo(input->streams[info.streamIndex])) {
    return info;  // the caller reports the stream that is not a video stream
  }
  const AVStream* stream = input->streams[info.streamIndex];
  info.width = stream->codecpar->width;
  info.height = stream->codecpar->height;
  info.sampleAspect = SampleAspect(stream);
  info.durationSeconds = Duration(input.get(), stream);
  info.frameRate = FrameRate(stream);
  return info;
}

}  // namespace vandrel_cli
