#include "extension/SourceDescription.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/StreamInfo.h"
#include "support/FFmpegApi.h"
#include "support/FFmpegPtr.h"

namespace {

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (GetAVUtilApi().av_strerror(code, text, sizeof text) < 0) {
    return "error " + std::to_string(code);
  }
  return text;
}

void CopyName(const char* name, char* to, size_t size) {
  std::strncpy(to, name ? name : "", size - 1);
  to[size - 1] = '\0';
}

int64_t Microseconds(int64_t duration, AVRational base) {
  if (duration == AV_NOPTS_VALUE || duration < 0) return -1;
  return GetAVUtilApi().av_rescale_q(duration, base, AVRational{1, 1000000});
}

// How a player shows the stream's pictures, from its display matrix: a mirror image or
// not, then turned clockwise by a multiple of 90 degrees. The matrix shows a stored pixel
// (x, y) at (a x + c y, b x + d y), y pointing down; a mirror image has a negative
// determinant, and its turn is the one of the matrix with the x column negated.
void Orientation(const AVStream& stream, VandrelStreamDescription* out) {
  size_t size = 0;
  const uint8_t* data =
      GetAVFormatApi().av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return;
  int32_t m[9];
  std::memcpy(m, data, sizeof m);
  double a = m[0];
  double b = m[1];
  const bool mirrored = a * m[4] - b * static_cast<double>(m[3]) < 0;
  if (mirrored) {
    a = -a;
    b = -b;
  }
  if (a == 0 && b == 0) return;
  const long quarter = std::lround(std::atan2(b, a) * 2.0 / M_PI);
  out->rotation = static_cast<int32_t>(((quarter % 4) + 4) % 4 * 90);
  out->mirrored = mirrored ? 1 : 0;
}

int32_t BitDepth(const AVCodecParameters& codec) {
  const AVPixFmtDescriptor* layout =
      GetAVUtilApi().av_pix_fmt_desc_get(static_cast<AVPixelFormat>(codec.format));
  return layout ? layout->comp[0].depth : 0;
}

AVRational SampleAspect(const AVStream& stream) {
  AVRational sar = stream.codecpar->sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) sar = stream.sample_aspect_ratio;
  if (sar.num <= 0 || sar.den <= 0) return AVRational{1, 1};
  return sar;
}

bool IsCoverPicture(const AVStream& stream) {
  return stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         (stream.disposition & AV_DISPOSITION_ATTACHED_PIC);
}

AVRational FrameRate(const AVStream& stream) {
  for (const AVRational rate : {stream.avg_frame_rate, stream.r_frame_rate}) {
    if (rate.num > 0 && rate.den > 0) return rate;
  }
  return AVRational{0, 0};
}

}  // namespace

std::unique_ptr<CSourceDescription> CSourceDescription::Open(const std::string& path,
                                                             std::string* why) {
  EnsureFFmpegRegistered();
  const AVFormatApi& avformat = GetAVFormatApi();
  // As for the job, the path is a local file: a colon in it names no protocol.
  const std::string file = "file:" + path;
  InputContextPtr input;
  int readResult = 0;
  for (const bool longer : {false, true}) {
    AVFormatContext* opened = nullptr;
    const int openResult = avformat.avformat_open_input(&opened, file.c_str(), nullptr, nullptr);
    if (openResult < 0) {
      *why = "cannot open input " + path + ": " + ErrorText(openResult);
      return nullptr;
    }
    input.reset(opened);
    readResult = FindStreamInfo(*input, longer);
    // As the job does: a file whose sound FFmpeg's look did not reach is looked at again.
    if (readResult < 0 || !NeedsLongerLook(*input) || !CanReadAgain(*input)) break;
  }
  if (readResult < 0) {
    *why = "cannot read the streams of input " + path + ": " + ErrorText(readResult);
    return nullptr;
  }
  std::unique_ptr<CSourceDescription> described(new CSourceDescription());
  described->Read(*input);
  return described;
}

void CSourceDescription::Read(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) streams.push_back(Describe(*input.streams[i]));
  const int best = GetAVFormatApi().av_find_best_stream(
      const_cast<AVFormatContext*>(&input), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  bestVideo = best >= 0 && !IsCoverPicture(*input.streams[best]) ? best : -1;
  // FFmpeg may prefer a cover picture (one picture) to a real video stream only when
  // that has no frames counted either; the first real one is then as good a choice.
  for (unsigned i = 0; bestVideo < 0 && i < input.nb_streams; ++i) {
    const AVStream& stream = *input.streams[i];
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !IsCoverPicture(stream))
      bestVideo = static_cast<int>(i);
  }
  durationUs = Microseconds(input.duration, AVRational{1, AV_TIME_BASE});
  formatName = input.iformat && input.iformat->name ? input.iformat->name : "";
}

VandrelStreamDescription CSourceDescription::Describe(const AVStream& stream) {
  VandrelStreamDescription out{};
  out.size = sizeof out;
  const AVCodecParameters& codec = *stream.codecpar;
  out.index = stream.index;
  out.type = IsCoverPicture(stream) ? int32_t{VANDREL_STREAM_ATTACHMENT} : int32_t{codec.codec_type};
  out.isDefault = (stream.disposition & AV_DISPOSITION_DEFAULT) ? 1 : 0;
  CopyName(GetAVCodecApi().avcodec_get_name(codec.codec_id), out.codec, sizeof out.codec);
  const AVDictionaryEntry* language =
      GetAVUtilApi().av_dict_get(stream.metadata, "language", nullptr, 0);
  CopyName(language ? language->value : "", out.language, sizeof out.language);
  out.durationUs = Microseconds(stream.duration, stream.time_base);
  if (codec.codec_type == AVMEDIA_TYPE_VIDEO) DescribeVideo(stream, &out);
  return out;
}

void CSourceDescription::DescribeVideo(const AVStream& stream, VandrelStreamDescription* out) {
  const AVCodecParameters& codec = *stream.codecpar;
  const AVRational sar = SampleAspect(stream);
  const AVRational rate = FrameRate(stream);
  out->codedWidth = codec.width;
  out->codedHeight = codec.height;
  out->sampleAspectNum = sar.num;
  out->sampleAspectDen = sar.den;
  Orientation(stream, out);
  const int64_t shownWidth = GetAVUtilApi().av_rescale_q(codec.width, sar, AVRational{1, 1});
  const int32_t width = static_cast<int32_t>(std::clamp<int64_t>(shownWidth, 0, INT32_MAX));
  const bool turned = out->rotation == 90 || out->rotation == 270;
  out->displayWidth = turned ? codec.height : width;
  out->displayHeight = turned ? width : codec.height;
  out->frameRateNum = rate.num;
  out->frameRateDen = rate.den;
  out->fieldOrder = codec.field_order;
  out->colourPrimaries = codec.color_primaries;
  out->colourTransfer = codec.color_trc;
  out->colourMatrix = codec.color_space;
  out->colourRange = codec.color_range;
  out->bitDepth = BitDepth(codec);
}

int32_t CSourceDescription::Fill(const VandrelStreamDescription& from,
                                 VandrelStreamDescription* to) {
  if (!to || to->size < sizeof to->size) return VANDREL_EXT_INVALID_ARGUMENT;
  const uint32_t filled = std::min<uint32_t>(to->size, sizeof from);
  std::memcpy(to, &from, filled);
  to->size = filled;
  return VANDREL_EXT_OK;
}

int32_t CSourceDescription::StreamCount() { return static_cast<int32_t>(streams.size()); }

int32_t CSourceDescription::GetStream(int32_t position, VandrelStreamDescription* stream) {
  if (position < 0 || position >= StreamCount()) return VANDREL_EXT_NO_SUCH_STREAM;
  return Fill(streams[position], stream);
}

int32_t CSourceDescription::GetStreamByIndex(int32_t index, VandrelStreamDescription* stream) {
  for (const VandrelStreamDescription& each : streams) {
    if (each.index == index) return Fill(each, stream);
  }
  return VANDREL_EXT_NO_SUCH_STREAM;
}

void CSourceDescription::Release() {
  delete this;  // made by Open and handed to the host, whose last use this is
}
