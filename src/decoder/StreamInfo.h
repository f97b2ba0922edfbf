// Reads what the input's streams are (FFmpeg's avformat_find_stream_info), with FFmpeg's
// limits or, for a second look, longer ones. FFmpeg reads the first 5 s of most inputs (7 s
// of MPEG-TS and -PS), and a broadcast recording's sound may start later than that: an
// input that FFmpeg's look leaves with an audio stream of unknown sample rate or channels
// is opened again, when it can be read again (a file, not a pipe), and looked at for at
// most kLongerLookSeconds and kLongerLookBytes. The packets a look reads are kept for the
// reading that follows.
#pragma once

#include <cstdint>

#include "support/FFmpegApi.h"

inline constexpr int64_t kLongerLookSeconds = 30;
inline constexpr int64_t kLongerLookBytes = int64_t{32} << 20;

// FFmpeg's result: negative when the input's streams cannot be read at all.
int FindStreamInfo(AVFormatContext& input, bool longer);

// True when `stream` is audio whose sample rate or channels are not known.
bool AudioParametersUnknown(const AVStream& stream);
// True when an audio stream of `input` has parameters that are not known.
bool NeedsLongerLook(const AVFormatContext& input);
// True when `input` can be opened and read again from its start (a file, not a pipe).
bool CanReadAgain(const AVFormatContext& input);
