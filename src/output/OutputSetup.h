// Lays one job's OutputSettings on its output: the MP4 muxer's layout (index in front, or
// fragments) and the source's tags and chapters (those of the settings' range). Installed on the encoder for the job's
// length, it runs when the encoder is about to write the header, and changes nothing when
// every setting is at its default.
#pragma once

#include <cstdint>

#include "output/OutputSettings.h"
#include "support/FFmpegApi.h"

class CAudioCarrier;
class CVideoEncoder;

class COutputSetup {
 public:
  // `input` is the job's open source (may be null), `videoIndex` its chosen video stream;
  // both must stay as they are while this object lives, as must `audio`, which adds the
  // output's audio streams (none when null).
  COutputSetup(CVideoEncoder& encoder, const AVFormatContext* input, int32_t videoIndex,
               const OutputSettings& settings, CAudioCarrier* audio = nullptr);
  ~COutputSetup();  // takes the hook off the encoder
  COutputSetup(const COutputSetup&) = delete;
  COutputSetup& operator=(const COutputSetup&) = delete;

  // Gives `output` (which has no chapters yet) the chapters of `input`: with a range, those
  // that overlap it, cut to it and moved by its start; for the whole source, all of them as
  // they are, as a transcode of the whole source and a join of its segments both give.
  static void CopyChapters(const AVFormatContext& input, const SourceRange& range,
                           AVFormatContext& output);

 private:
  void Apply(AVFormatContext& output, AVStream& video, AVDictionary** muxerOptions) const;
  void SetMp4Layout(AVFormatContext& output, AVDictionary** muxerOptions) const;
  static void NameAsLocalFile(AVFormatContext& output);
  void CopyMetadata(AVFormatContext& output, AVStream& video) const;
  static bool PlaceChapter(const AVFormatContext& input, const SourceRange& range,
                           const AVChapter& from, int64_t* start, int64_t* end);

  CVideoEncoder& encoder;
  const AVFormatContext* input;
  int32_t videoIndex;
  OutputSettings settings;
  CAudioCarrier* audio;
};
