/*
 * Judges whether a look at the input left audio parameters unknown and whether the input can be
 * read again; the caller then reopens it and probes once more with raised limits.
 */
#include "decoder/StreamInfo.h"

#include <algorithm>
#include <string_view>

bool AudioParametersUnknown(const AVStream& stream) {
  const AVCodecParameters& codec = *stream.codecpar;
  return codec.codec_type == AVMEDIA_TYPE_AUDIO &&
         (codec.sample_rate <= 0 || codec.ch_layout.nb_channels <= 0);
}

bool NeedsLongerLook(const AVFormatContext& input) {
  return std::any_of(input.streams, input.streams + input.nb_streams,
                     [](const AVStream* s) { return AudioParametersUnknown(*s); });
}

bool CanReadAgain(const AVFormatContext& input) {
  // A null `pb`, as with demuxers that do their own I/O, counts as not readable again.
  return input.pb && (input.pb->seekable & AVIO_SEEKABLE_NORMAL);
}

int FindStreamInfo(AVFormatContext& input, bool longer) {
  if (longer) {
    // FFmpeg gives FLV 90 s of its own; a duration set here would replace that.
    const bool flv = input.iformat && input.iformat->name &&
                     std::string_view(input.iformat->name) == "flv";
    if (!flv) {
      // 30 s become 30,000,000 microseconds; a larger limit already set stays.
      input.max_analyze_duration =
          std::max(input.max_analyze_duration, kLongerLookSeconds * AV_TIME_BASE);
    }
    // Raised for FLV too, whose duration alone is left as it was.
    input.probesize = std::max(input.probesize, kLongerLookBytes);
  }
  return GetAVFormatApi().avformat_find_stream_info(&input, nullptr);
}
