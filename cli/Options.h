// The command line of `vandrel`: what the user asked for, before any file is looked at.
// ParseOptions only checks the form and range of each value; facts about the files
// (missing input, output equal to the input) are checked by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TimeRange.h"

namespace vandrel_cli {

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

struct Ratio {
  int32_t num = 0;
  int32_t den = 0;
};

struct Pads {
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t left = 0;
  int32_t right = 0;
};

enum class Action { Transcode, Help, Version, GpuInfo };

// --audio and --audio-streams (the library's options "audio" and "audio.streams").
enum class AudioChoice { None, Copy, Aac, Auto };
enum class AudioStreams { First, All };
// --maxrate auto: the library's peak for 1920x1080, scaled with the pixel count.
inline constexpr int32_t kAutoMaxrate = -1;

// The library's AAC bit rate per stream when --audio-bitrate is not given.
inline constexpr int32_t kDefaultAudioBitrate = 160000;

// Every optional is unset when the user did not give the option; the defaults are then
// chosen from the input (size, stream, aspect) or from the library (the rest).
struct Options {
  Action action = Action::Transcode;
  std::string input;
  std::string output;
  std::optional<int32_t> container;  // 0 MP4, 1 Matroska, 2 FLV
  std::optional<int32_t> profile;    // 0 Baseline, 1 Main, 2 High
  std::optional<int32_t> stream;     // container index of the video stream
  std::optional<Size> size;
  std::optional<Size> padTo;
  std::optional<Pads> pads;
  std::optional<Ratio> aspect;       // display aspect ratio of the output
  std::optional<int32_t> bitrate;    // bits per second
  std::optional<int32_t> maxrate;    // 0: no cap; kAutoMaxrate: scaled with the size
  std::optional<int32_t> quality;    // checked by the library (0 .. 51)
  std::optional<std::string> preset; // checked by the library
  std::optional<std::string> tune;
  std::optional<int32_t> qpmin;      // 0 .. 51
  std::optional<std::string> parallel;  // "auto", "off" or a number of segment workers
  std::optional<int32_t> bFrames;
  std::optional<int32_t> idrPeriod;
  std::optional<int32_t> deblock;
  AudioChoice audio = AudioChoice::Auto;
  AudioStreams audioStreams = AudioStreams::First;
  std::optional<int32_t> audioBitrate;  // 16000 to 512000
  bool fixedGop = false;    // no key frames at scene cuts, B pictures placed regularly
  bool round16 = false;     // sizes rounded to multiples of 16, as the library's own rule
  bool noDeinterlace = false;
  bool faststart = false;   // MP4 with its index in front
  bool fragmented = false;  // fragmented MP4
  bool noMetadata = false;  // the source's tags are copied unless this is set
  bool noChapters = false;  // the source's chapters are copied unless this is set
  // --start, --end, --duration as given, and the range in microseconds that the command
  // resolves from them and the source before the job (unset: the whole source).
  RangeRequest range;
  std::optional<ResolvedRange> resolvedRange;
  // A range ends with its last picture once more, as the whole source does.
  bool repeatEnd = false;
  bool quiet = false;
  bool json = false;
  int verbosity = 0;  // 1 for -v, 2 for -vv
  // An existing OUTPUT is replaced only with -y; -n refuses it without asking. With
  // neither, the user is asked on a terminal and the command refuses elsewhere.
  bool overwrite = false;
  bool noOverwrite = false;
  // What the user typed for INPUT and OUTPUT when `input` and `output` are other paths to
  // the same streams (`-`, a pipe read once); empty when the paths are the names.
  std::string inputName;
  std::string outputName;
  // Several INPUTs into one folder (-o DIR), `jobs` of them at once.
  std::vector<std::string> inputs;
  std::optional<std::string> outputDir;
  int32_t jobs = 1;
};

struct ParseResult {
  Options options;    // with an error, only `json` is meaningful: whether --json was given
  std::string error;  // empty when the command line is well formed
};

// Parses the arguments after the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

// Container code for a file name's extension (.mp4, .mkv, .flv); nullopt for others.
std::optional<int32_t> ContainerForPath(const std::string& path);

// "2M", "2500k", "800000" in bits per second; nullopt when malformed or above INT32_MAX.
std::optional<int32_t> ParseBitrate(const std::string& text);

}  // namespace vandrel_cli
