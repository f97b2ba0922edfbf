#include "output/OutputSetup.h"

#include <algorithm>
#include <cstring>

#include "audio/AudioCarrier.h"
#include "encoder/VideoEncoder.h"

namespace {
// The longest a fragment lasts, in microseconds, when no key picture closes it sooner.
constexpr const char* kFragmentDuration = "1000000";

bool IsMp4(const AVFormatContext& output) {
  return output.oformat && output.oformat->name && std::strcmp(output.oformat->name, "mp4") == 0;
}
}  // namespace

COutputSetup::COutputSetup(CVideoEncoder& e, const AVFormatContext* source, int32_t index,
                           const OutputSettings& s, CAudioCarrier* a)
    : encoder(e), input(source), videoIndex(index), settings(s), audio(a) {
  encoder.beforeHeader = [this](AVFormatContext& output, AVStream& video,
                                AVDictionary** muxerOptions) {
    Apply(output, video, muxerOptions);
  };
}

COutputSetup::~COutputSetup() { encoder.beforeHeader = nullptr; }

void COutputSetup::Apply(AVFormatContext& output, AVStream& video,
                         AVDictionary** muxerOptions) const {
  if (IsMp4(output)) SetMp4Layout(output, muxerOptions);
  if (audio) audio->AddStreams(output);
  if (!input) return;
  if (settings.copyMetadata) CopyMetadata(output, video);
  // A fragmented MP4 has no place for the chapter track, which is written with the index.
  const bool fragmented = IsMp4(output) && settings.mp4Fragmented;
  if (settings.copyChapters && !fragmented) CopyChapters(*input, settings.range, output);
}

void COutputSetup::SetMp4Layout(AVFormatContext& output, AVDictionary** muxerOptions) const {
  const AVUtilApi& avutil = GetAVUtilApi();
  if (settings.mp4Fragmented) {
    // An empty index first, then self-contained fragments (moof + mdat, each with its own
    // base offset), each written out and flushed to the file as it closes.
    avutil.av_dict_set(muxerOptions, "movflags", "+frag_keyframe+empty_moov+default_base_moof",
                       0);
    avutil.av_dict_set(muxerOptions, "frag_duration", kFragmentDuration, 0);
    output.flags |= AVFMT_FLAG_FLUSH_PACKETS;
    avutil.av_dict_set(muxerOptions, "flush_packets", "1", 0);
  } else if (settings.mp4Faststart) {
    avutil.av_dict_set(muxerOptions, "movflags", "+faststart", 0);
    NameAsLocalFile(output);
  }
}

// The muxer's second pass opens the file again by the context's name: named "file:" as at
// the first open, a colon in a relative path ("a:b.mp4") does not name a protocol.
void COutputSetup::NameAsLocalFile(AVFormatContext& output) {
  static constexpr char kPrefix[] = "file:";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (!output.url || std::strncmp(output.url, kPrefix, kPrefixLength) == 0) return;
  const AVUtilApi& avutil = GetAVUtilApi();
  const size_t length = std::strlen(output.url);
  auto* named = static_cast<char*>(avutil.av_malloc(kPrefixLength + length + 1));
  if (!named) return;
  std::memcpy(named, kPrefix, kPrefixLength);
  std::memcpy(named + kPrefixLength, output.url, length + 1);
  avutil.av_free(output.url);
  output.url = named;  // freed with the context
}

void COutputSetup::CopyMetadata(AVFormatContext& output, AVStream& video) const {
  const AVUtilApi& avutil = GetAVUtilApi();
  avutil.av_dict_copy(&output.metadata, input->metadata, 0);
  if (videoIndex < 0 || static_cast<unsigned>(videoIndex) >= input->nb_streams) return;
  const AVDictionaryEntry* language =
      avutil.av_dict_get(input->streams[videoIndex]->metadata, "language", nullptr, 0);
  if (language) avutil.av_dict_set(&video.metadata, "language", language->value, 0);
}

// With a range, the chapters that overlap it, cut to it and moved by its start (the output's
// time 0 is the range's first picture, at most one picture after the start); without, all
// of them as they are. False for a chapter outside the range.
bool COutputSetup::PlaceChapter(const AVFormatContext& input, const SourceRange& range,
                                const AVChapter& from, int64_t* start, int64_t* end) {
  *start = from.start;
  *end = from.end;
  if (range.IsWhole()) return true;
  const AVUtilApi& avutil = GetAVUtilApi();
  const int64_t inputStart = input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
  const int64_t shift = avutil.av_rescale_q(inputStart + range.startUs, AVRational{1, AV_TIME_BASE},
                                            from.time_base);
  int64_t limit = from.end;
  if (range.endUs != SourceRange::kOpenEnd) {
    limit = std::min(limit, avutil.av_rescale_q(inputStart + range.endUs, AVRational{1, AV_TIME_BASE},
                                                from.time_base));
  }
  if (from.end <= shift || from.start >= limit) return false;
  *start = std::max(from.start, shift) - shift;
  *end = limit - shift;
  return true;
}

// The chapters are made the way the output context frees them: each one and the array
// with av_free, their tags with av_dict_free.
void COutputSetup::CopyChapters(const AVFormatContext& input, const SourceRange& range,
                                AVFormatContext& output) {
  if (input.nb_chapters == 0 || output.nb_chapters != 0) return;
  const AVUtilApi& avutil = GetAVUtilApi();
  auto** chapters = static_cast<AVChapter**>(
      avutil.av_mallocz(sizeof(AVChapter*) * static_cast<size_t>(input.nb_chapters)));
  if (!chapters) return;
  output.chapters = chapters;
  for (unsigned i = 0; i < input.nb_chapters; ++i) {
    const AVChapter& from = *input.chapters[i];
    int64_t start = 0;
    int64_t end = 0;
    if (!PlaceChapter(input, range, from, &start, &end)) continue;
    auto* copy = static_cast<AVChapter*>(avutil.av_mallocz(sizeof(AVChapter)));
    if (!copy) return;  // the ones made so far stay, counted
    copy->id = from.id;
    copy->time_base = from.time_base;
    copy->start = start;
    copy->end = end;
    avutil.av_dict_copy(&copy->metadata, from.metadata, 0);
    chapters[output.nb_chapters++] = copy;
  }
}
