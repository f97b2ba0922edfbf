// What the command says about audio and the other streams: what becomes of each stream of
// the source (one line each, before the job), and which streams the output has (--json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vandrel/Vandrel.h>

#include "Options.h"
#include "SourceProbe.h"

namespace vandrel_cli {

// True when the library copies `codec` into `container` (0 MP4, 1 Matroska, 2 FLV) as it
// is, under --audio auto or copy: the library's own rule, asked by the codec's name (MP4
// takes AAC, MP3, MP2, Opus, AC-3, E-AC-3 and ALAC; FLV AAC and MP3; Matroska what FFmpeg's
// muxer lists, which is not every codec: s302m, for one, is encoded under auto).
bool ContainerCopies(int32_t container, const std::string& codec);

// One line per stream: "video 0 (h264): transcoded to H.264", "audio 1 (aac, eng): copied",
// "audio 2 (flac): encoded to AAC 160 kbit/s", "subtitle 3 (subrip): not carried over".
// `videoIndex` is the stream the job transcodes. FLV holds one audio stream: the first
// carried one. Under "first" the carried stream is the library's choice: one whose rate and
// channels are known before one whose are not, then the default one, then the first; a
// stream whose rate or channels are unknown is not carried over, and the line says why.
std::vector<std::string> StreamFates(const std::vector<StreamNote>& streams, const Options& o,
                                     int32_t container, int32_t videoIndex);

// The streams of the file at `path` as the transcoder's extension describes it, in container
// order; empty when it cannot. Opens the file: for the finished output.
std::vector<StreamNote> ListStreams(IVideoTranscoder& transcoder, const std::string& path);

}  // namespace vandrel_cli
