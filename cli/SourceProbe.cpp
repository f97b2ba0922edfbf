#include "SourceProbe.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>

extern "C" {
#include <libavutil/log.h>
}

#include <vandrel/VandrelExtension.h>

#include "PathChecks.h"
#include "TranscodeRun.h"

namespace vandrel_cli {
namespace {

struct SourceReleaser {
  void operator()(IVandrelSource* source) const { source->Release(); }
};
using SourcePtr = std::unique_ptr<IVandrelSource, SourceReleaser>;

// Keeps FFmpeg's own complaints about an input out of the way while the library looks at
// it, unless -v asked for them: the command says in one line what went wrong, and the
// library, opening the input again for the job, reports what it meets at the level the
// user chose.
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

// The stream's own duration, else the container's.
double Duration(IVandrelSource& source, const VandrelStreamDescription& stream) {
  if (stream.durationUs > 0) return static_cast<double>(stream.durationUs) / 1e6;
  if (source.DurationUs() > 0) return static_cast<double>(source.DurationUs()) / 1e6;
  return 0.0;
}

// What a player does to the pictures, in words; "" for nothing.
std::string Turn(const VandrelStreamDescription& stream) {
  const struct {
    int32_t rotation;
    bool mirrored;
    const char* words;
  } kTurns[] = {{180, false, "rotated 180°"},
                {270, false, "rotated 90° counter-clockwise"},
                {90, false, "rotated 90° clockwise"},
                {0, true, "mirrored left to right"},
                {180, true, "mirrored top to bottom"},
                {270, true, "mirrored along the diagonal"},
                {90, true, "mirrored along the other diagonal"}};
  for (const auto& t : kTurns) {
    if (stream.rotation == t.rotation && (stream.mirrored != 0) == t.mirrored) return t.words;
  }
  return "";
}

// The transfer characteristics (ITU-T H.273) of high dynamic range.
std::string ToneCurve(const VandrelStreamDescription& stream) {
  constexpr int32_t kPerceptualQuantizer = 16;  // SMPTE ST 2084
  constexpr int32_t kHybridLogGamma = 18;       // ARIB STD-B67
  if (stream.colourTransfer == kPerceptualQuantizer) return "HDR10";
  if (stream.colourTransfer == kHybridLogGamma) return "HLG";
  return "";
}

VandrelStreamDescription EmptyStream() {
  VandrelStreamDescription stream{};
  stream.size = sizeof stream;
  return stream;
}

// Fills `info` from the description; false when the source has no video stream.
bool Read(IVandrelSource& source, std::optional<int32_t> requested, SourceInfo& info) {
  for (int32_t i = 0; i < source.StreamCount(); ++i) {
    VandrelStreamDescription stream = EmptyStream();
    if (source.GetStream(i, &stream) != VANDREL_EXT_OK) continue;
    info.streams.push_back(NoteOf(stream));
    if (stream.type == VANDREL_STREAM_VIDEO) info.videoStreams.push_back(stream.index);
    // The library describes a picture attached to the file as an attachment with a size.
    if (stream.type == VANDREL_STREAM_ATTACHMENT && stream.codedWidth > 0) info.coverPicture = true;
  }
  if (info.videoStreams.empty()) return false;
  const int32_t best = source.BestVideoStream();
  info.streamIndex = requested ? *requested : best >= 0 ? best : info.videoStreams.front();
  VandrelStreamDescription stream = EmptyStream();
  if (source.GetStreamByIndex(info.streamIndex, &stream) != VANDREL_EXT_OK ||
      stream.type != VANDREL_STREAM_VIDEO) {
    return true;  // the caller reports the stream that is not a video stream
  }
  info.width = stream.codedWidth;
  info.height = stream.codedHeight;
  info.sampleAspect = Ratio{stream.sampleAspectNum, stream.sampleAspectDen};
  info.durationSeconds = Duration(source, stream);
  if (stream.frameRateNum > 0 && stream.frameRateDen > 0) {
    info.frameRate = static_cast<double>(stream.frameRateNum) / stream.frameRateDen;
  }
  info.turn = Turn(stream);
  info.toneCurve = ToneCurve(stream);
  info.bitDepth = stream.bitDepth > 0 ? stream.bitDepth : 8;
  return true;
}

}  // namespace

const char* StreamKindName(int32_t type) {
  switch (type) {
    case VANDREL_STREAM_VIDEO: return "video";
    case VANDREL_STREAM_AUDIO: return "audio";
    case VANDREL_STREAM_DATA: return "data";
    case VANDREL_STREAM_SUBTITLE: return "subtitle";
    case VANDREL_STREAM_ATTACHMENT: return "attachment";
    default: return "unknown";
  }
}

StreamNote NoteOf(const VandrelStreamDescription& stream) {
  StreamNote note;
  note.index = stream.index;
  note.kind = StreamKindName(stream.type);
  note.codec = stream.codec;
  note.language = stream.language;
  note.isDefault = stream.isDefault != 0;
  // A library from before the audio fields leaves them 0 ("" here).
  if (stream.type == VANDREL_STREAM_AUDIO) {
    note.sampleRate = stream.sampleRate;
    note.channelLayout = stream.channelLayout;
    note.aacLayout = stream.aacLayout;
    constexpr size_t kAudioFieldsEnd = offsetof(VandrelStreamDescription, channelLayout);
    note.parametersUnknown =
        stream.size >= kAudioFieldsEnd && (stream.sampleRate <= 0 || stream.channels <= 0);
  }
  return note;
}

ProbeOutcome ProbeSource(const std::string& path, std::optional<int32_t> requested) {
  ProbeOutcome outcome;
  if (!CanReadTwice(path)) {
    SourceInfo& unknown = outcome.source.emplace();
    unknown.probed = false;
    unknown.streamIndex = requested.value_or(-1);
    return outcome;
  }
  const CreatedTranscoder created = CreateTranscoder();
  if (!created.transcoder) {
    outcome.libraryExitCode = created.exitCode;
    outcome.error = created.error;
    return outcome;
  }
  IVandrelExtension* extension = VandrelFindExtension(RTLD_DEFAULT, created.transcoder.get());
  if (!extension) {
    outcome.libraryExitCode = 1;
    outcome.error = "this libvandrel has no host extension, which the command needs to "
                    "describe the input";
    return outcome;
  }
  const QuietFFmpegLog quiet;
  IVandrelSource* described = nullptr;
  char message[1024] = {};
  const std::u16string wide = ToUtf16(path).value_or(u"");
  if (extension->DescribeSource(wide.c_str(), &described, message, sizeof message) !=
      VANDREL_EXT_OK) {
    outcome.error = message;
    return outcome;
  }
  const SourcePtr source(described);
  if (!Read(*source, requested, outcome.source.emplace())) {
    outcome.error = outcome.source->coverPicture
                        ? "input " + path + " has only a cover picture, no video"
                        : "input " + path + " has no video stream";
    outcome.source.reset();
  }
  return outcome;
}

}  // namespace vandrel_cli
