// What the command learns about the input before the transcode, to choose defaults and to
// tell the user what becomes of each stream: the stream the library will transcode, its
// picture size and pixel aspect, its length, and every stream of the file. It asks the
// library for the source's description (the host extension), through a transcoder of its
// own that is gone again when it returns. The library opens the input again for the job;
// this look is only for the defaults and the words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vandrel/VandrelExtension.h>

#include "Options.h"

namespace vandrel_cli {

struct StreamNote {
  int32_t index = 0;  // container index
  std::string kind;   // "video", "audio", "subtitle", "data", "attachment"
  std::string codec;  // FFmpeg's codec name, such as "aac"
  std::string language;    // "eng", "" when the file gives none
  bool isDefault = false;  // the container marks it as its default
  // Audio streams; 0 and "" when unknown:
  int32_t sampleRate = 0;
  std::string channelLayout;  // FFmpeg's name ("5.1(side)")
  std::string aacLayout;      // the layout an AAC encoding of it has ("5.1")
  // The library described the audio and found its sample rate or channels unknown (no
  // packet of it in the part of the file it looked at): such a stream is left out.
  bool parametersUnknown = false;
};

// The note of a described stream (the record the library's extension fills).
StreamNote NoteOf(const VandrelStreamDescription& stream);

struct SourceInfo {
  std::vector<StreamNote> streams;    // every stream of the file, in container order
  std::vector<int32_t> videoStreams;  // container indices of every video stream
  bool coverPicture = false;          // a picture attached to the file (not a video)
  int32_t streamIndex = -1;           // the stream to transcode
  int32_t width = 0;                  // coded picture size
  int32_t height = 0;
  Ratio sampleAspect{1, 1};           // 1:1 when the file does not say
  double durationSeconds = 0.0;       // 0 when unknown
  double frameRate = 0.0;             // pictures per second; 0 when unknown
  std::string turn;                   // how players turn the pictures ("rotated 180°"), or ""
  std::string toneCurve;              // "HDR10" or "HLG" for a high dynamic range source
  int32_t bitDepth = 8;               // bits per sample
  // False for an input that can be read only once (standard input as /dev/stdin): it is
  // left to the library, and nothing above is known of it.
  bool probed = true;
};

struct ProbeOutcome {
  std::optional<SourceInfo> source;  // set when the input opened and has a video stream
  std::string error;                 // otherwise one line naming the input and the reason
  int libraryExitCode = 0;           // non-zero when the library itself cannot be used
};

// Describes `path` (a local file: a colon names no protocol). `requested` is
// the user's --stream; when it is unset the best video stream is chosen. A requested stream
// that is not a video stream still gives a source, with width 0, for the caller to report.
// An input that can be read only once is not opened: its source is not probed.
ProbeOutcome ProbeSource(const std::string& path, std::optional<int32_t> requested);

// "video", "audio", "data", "subtitle", "attachment" or "unknown" for a described stream's
// type (VANDREL_STREAM_*).
const char* StreamKindName(int32_t type);

}  // namespace vandrel_cli
