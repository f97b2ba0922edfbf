#include "SourceProbe.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace vandrel_cli {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Keeps FFmpeg's own complaints about an input out of the way while the command looks at
// it, unless -v asked for them: the command says in one line what went wrong, and the
// library, opening the input again, reports what it meets at the level the user chose.
class QuietFFmpegLog {
 public:
  QuietFFmpegLog() : level_(av_log_get_level()) {
    if (level_ <= AV_LOG_ERROR) av_log_set_level(AV_LOG_FATAL);
  }
  ~QuietFFmpegLog() { av_log_set_level(level_); }
  QuietFFmpegLog(const QuietFFmpegLog&) = delete;
  QuietFFmpegLog& operator=(const QuietFFmpegLog&) = delete;

 private:
  int level_;
};

// A regular file, or a named FIFO (whose writer may serve each reader afresh). Standard
// input reached as /dev/stdin (a terminal or an unnamed pipe) is read once: what a probe
// took from it would be missing from the transcode.
bool CanReadTwice(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return true;  // the probe says why it cannot open it
  if (S_ISREG(info.st_mode)) return true;
  // An unnamed pipe's link ("pipe:[N]" under /proc) leads to no file.
  std::error_code unnamed;
  const std::filesystem::path named = std::filesystem::canonical(path, unnamed);
  return S_ISFIFO(info.st_mode) && !unnamed && named.string().rfind("/proc/", 0) != 0;
}

InputPtr OpenInput(const std::string& path, std::string& error) {
  // As in the library, the path is a local file: a colon in it names no protocol.
  const std::string file = "file:" + path;
  AVFormatContext* raw = nullptr;
  if (const int code = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); code != 0) {
    error = "cannot open input " + path + ": " + ErrorText(code);
    return nullptr;
  }
  InputPtr input(raw);
  if (const int code = avformat_find_stream_info(input.get(), nullptr); code < 0) {
    error = "cannot read the streams of input " + path + ": " + ErrorText(code);
    return nullptr;
  }
  return input;
}

StreamNote Note(const AVStream* stream) {
  const char* kind = av_get_media_type_string(stream->codecpar->codec_type);
  return StreamNote{stream->index, kind ? kind : "unknown",
                    avcodec_get_name(stream->codecpar->codec_id)};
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

// -1, 0 or 1 for a display matrix coefficient in 16.16.
int Sign(int32_t value) { return value <= -(1 << 15) ? -1 : value >= (1 << 15) ? 1 : 0; }

// What the stream's display matrix does to its pictures, in words; "" for none.
std::string Turn(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (data == nullptr || size < 9 * sizeof(int32_t)) return "";
  int32_t m[9];
  std::memcpy(m, data, sizeof m);
  // A stored pixel at (x, y) is shown at (a x + c y, b x + d y).
  const struct {
    int a, b, c, d;
    const char* words;
  } kTurns[] = {{-1, 0, 0, -1, "rotated 180°"},
                {0, -1, 1, 0, "rotated 90° counter-clockwise"},
                {0, 1, -1, 0, "rotated 90° clockwise"},
                {-1, 0, 0, 1, "mirrored left to right"},
                {1, 0, 0, -1, "mirrored top to bottom"},
                {0, 1, 1, 0, "mirrored along the diagonal"},
                {0, -1, -1, 0, "mirrored along the other diagonal"}};
  for (const auto& t : kTurns) {
    if (Sign(m[0]) == t.a && Sign(m[1]) == t.b && Sign(m[3]) == t.c && Sign(m[4]) == t.d)
      return t.words;
  }
  return "";
}

std::string ToneCurve(const AVCodecParameters& parameters) {
  if (parameters.color_trc == AVCOL_TRC_SMPTE2084) return "HDR10";
  if (parameters.color_trc == AVCOL_TRC_ARIB_STD_B67) return "HLG";
  return "";
}

int32_t BitDepth(const AVCodecParameters& parameters) {
  const AVPixFmtDescriptor* layout =
      av_pix_fmt_desc_get(static_cast<AVPixelFormat>(parameters.format));
  return layout != nullptr ? layout->comp[0].depth : 8;
}

}  // namespace

ProbeOutcome ProbeSource(const std::string& path, std::optional<int32_t> requested) {
  ProbeOutcome outcome;
  if (!CanReadTwice(path)) {
    SourceInfo& unknown = outcome.source.emplace();
    unknown.probed = false;
    unknown.streamIndex = requested.value_or(-1);
    return outcome;
  }
  const QuietFFmpegLog quiet;
  const InputPtr input = OpenInput(path, outcome.error);
  if (!input) return outcome;
  SourceInfo& info = outcome.source.emplace();
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    info.streams.push_back(Note(input->streams[i]));
    if (IsVideo(input->streams[i])) info.videoStreams.push_back(static_cast<int32_t>(i));
  }
  if (info.videoStreams.empty()) {
    outcome.source.reset();
    outcome.error = "input " + path + " has no video stream";
    return outcome;
  }
  if (requested) {
    info.streamIndex = *requested;
  } else {
    const int best = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    info.streamIndex = best >= 0 ? best : info.videoStreams.front();
  }
  if (info.streamIndex < 0 || static_cast<unsigned>(info.streamIndex) >= input->nb_streams ||
      !IsVideo(input->streams[info.streamIndex])) {
    return outcome;  // the caller reports the stream that is not a video stream
  }
  const AVStream* stream = input->streams[info.streamIndex];
  info.width = stream->codecpar->width;
  info.height = stream->codecpar->height;
  info.sampleAspect = SampleAspect(stream);
  info.durationSeconds = Duration(input.get(), stream);
  info.frameRate = FrameRate(stream);
  info.turn = Turn(stream);
  info.toneCurve = ToneCurve(*stream->codecpar);
  info.bitDepth = BitDepth(*stream->codecpar);
  return outcome;
}

}  // namespace vandrel_cli
