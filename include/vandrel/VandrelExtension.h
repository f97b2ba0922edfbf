// The host extension of Vandrel: a description of a source file before any job, and
// options of the transcoder object set by name (MP4 with its index in front, fragmented
// MP4, metadata and chapters, quality and encoder preset, the exact picture size). Version 1.
//
//   void* lib = dlopen("libvandrel.so.1", RTLD_NOW);   // or RTLD_DEFAULT when linked
//   ... CreateVandrel(&t) ...
//   IVandrelExtension* x = VandrelFindExtension(lib, t);
//   if (!x) { /* a library without the extension: go on with the four exports only */ }
//   IVandrelSource* source = nullptr;
//   char why[256];
//   if (x->DescribeSource(u"in.mkv", &source, why, sizeof why) == VANDREL_EXT_OK) {
//     VandrelStreamDescription v{};
//     v.size = sizeof v;
//     source->GetStreamByIndex(source->BestVideoStream(), &v);
//     ... choose TranscoderParams from v ...
//     source->Release();
//   }
//   x->SetOptionBool("mp4.faststart", true);      // takes effect at the next Start
//
// Why this shape
// --------------
// The four exports, IVideoTranscoder's table and TranscoderParams are what hosts are built
// against, so nothing here touches them: a host that does not know this header sees the
// library exactly as before, and no reserved field of TranscoderParams means anything new.
// Everything new is reached through one more export, VandrelGetExtension, that a host looks
// up at run time (VandrelFindExtension below does it with dlsym): against a library from
// before the extension the lookup finds nothing, and the host learns that cleanly instead
// of failing to load. The export hands out an interface table of its own for a transcoder
// object, asked for by version: version N of the table is version N-1 with operations
// appended at its end, never reordered or changed, so a library that knows version N
// answers every host that asks for N or less, and a host that asks for a version the
// library does not know gets VANDREL_EXT_NOT_AVAILABLE. Options are set by name with typed
// values rather than as new record fields: a later option is one more name, which an older
// library refuses with VANDREL_EXT_UNKNOWN_OPTION, so a host can tell what it got. Records
// that the library fills (VandrelStreamDescription) start with their size, set by the host;
// the library writes no more than that, so fields can be appended later as well.
//
// Threads: the extension belongs to its transcoder and lives until FreeVandrel. Its
// operations may be called from any thread, also while a job runs; they never wait for
// a job. A description is the host's until it calls Release, and is read by one thread
// at a time.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "vandrel/Vandrel.h"

// The version of the extension table that this header describes.
#define VANDREL_EXTENSION_VERSION 1u
// The name of the export, for dlsym.
#define VANDREL_EXTENSION_ENTRY "VandrelGetExtension"

// Results of the extension's operations.
enum VandrelExtensionResult : int32_t {
  VANDREL_EXT_OK = 0,
  VANDREL_EXT_NOT_AVAILABLE = 1,     // no extension, or not of the version asked for
  VANDREL_EXT_INVALID_ARGUMENT = 2,  // a null pointer, an empty name, a zero size
  VANDREL_EXT_UNKNOWN_OPTION = 3,    // no option of that name
  VANDREL_EXT_BAD_VALUE = 4,         // the option has another type, or the value is out of range
  VANDREL_EXT_CANNOT_OPEN = 5,       // the source is missing, unreadable or not a media file
  VANDREL_EXT_NO_SUCH_STREAM = 6,    // no stream at that position or container index
};

// The kind of a stream (FFmpeg's numbering).
enum VandrelStreamType : int32_t {
  VANDREL_STREAM_OTHER = -1,
  VANDREL_STREAM_VIDEO = 0,
  VANDREL_STREAM_AUDIO = 1,
  VANDREL_STREAM_DATA = 2,
  VANDREL_STREAM_SUBTITLE = 3,
  VANDREL_STREAM_ATTACHMENT = 4,
};

// Field order of a video stream as its decoder reports it (FFmpeg's numbering).
enum VandrelFieldOrder : int32_t {
  VANDREL_FIELDS_UNKNOWN = 0,
  VANDREL_FIELDS_PROGRESSIVE = 1,
  VANDREL_FIELDS_TOP_FIRST = 2,     // interlaced, top field coded and shown first
  VANDREL_FIELDS_BOTTOM_FIRST = 3,  // interlaced, bottom field coded and shown first
  VANDREL_FIELDS_TOP_CODED_BOTTOM_SHOWN = 4,
  VANDREL_FIELDS_BOTTOM_CODED_TOP_SHOWN = 5,
};

// One stream of a source. The host sets `size` to sizeof(VandrelStreamDescription) before
// the call; the library fills that many bytes at most and sets `size` to what it filled.
// Fields that do not apply to the stream's type are 0 (durations -1).
struct VandrelStreamDescription {
  uint32_t size;
  int32_t index;      // container index, as TranscoderParams::streamIndex takes it
  int32_t type;       // VandrelStreamType; a cover picture (a picture attached to the file,
                      // such as a song's art) is an attachment, with the video fields
                      // below filled from its picture: it is never the video
  int32_t isDefault;  // non-zero when the container marks the stream as its default
  char codec[32];     // FFmpeg's short codec name ("h264", "aac"), zero-terminated
  char language[16];  // the stream's language tag ("eng"), "" when it has none
  int64_t durationUs;  // stream duration in microseconds, -1 when unknown
  // Video streams:
  int32_t codedWidth;     // the size of the decoded pictures
  int32_t codedHeight;
  int32_t displayWidth;   // the size a player shows: width times the sample aspect, then
  int32_t displayHeight;  // width and height swapped for a rotation of 90 or 270
  int32_t sampleAspectNum;  // pixel aspect; 1:1 when the file does not say
  int32_t sampleAspectDen;
  int32_t rotation;       // degrees clockwise a player turns the picture: 0, 90, 180, 270
  int32_t frameRateNum;   // average pictures per second; 0/0 when unknown
  int32_t frameRateDen;
  int32_t fieldOrder;     // VandrelFieldOrder
  int32_t colourPrimaries;  // ITU-T H.273 code points, 2 when unspecified
  int32_t colourTransfer;
  int32_t colourMatrix;
  int32_t colourRange;      // 0 unspecified, 1 limited (video), 2 full
  int32_t mirrored;       // non-zero: a player mirrors the picture left to right, then turns it
  int32_t bitDepth;       // bits per sample of the decoded pictures, 0 when unknown
  // Audio streams (a host whose record ends before these does not get them):
  int32_t sampleRate;     // samples per second, 0 when unknown
  int32_t channels;       // 0 when unknown
  char channelLayout[32];  // FFmpeg's name of the layout ("stereo", "5.1(side)"), "" when unknown
  // The layout the library's AAC encoding of the stream has: the source's when AAC carries
  // it (mono, stereo, 5.1, 7.1), else the one it is mixed down to; "" when unknown.
  char aacLayout[32];
};
static_assert(offsetof(VandrelStreamDescription, durationUs) == 64);
static_assert(offsetof(VandrelStreamDescription, bitDepth) == 132);
static_assert(offsetof(VandrelStreamDescription, sampleRate) == 136);
static_assert(offsetof(VandrelStreamDescription, aacLayout) == 176);
static_assert(sizeof(VandrelStreamDescription) == 208);

// What the library found in a source file. Released by the host with Release.
class IVandrelSource {
 public:
  // Streams in container order.
  virtual int32_t StreamCount() = 0;
  // The stream at `position` (0 to StreamCount() - 1), or by its container index.
  virtual int32_t GetStream(int32_t position, VandrelStreamDescription* stream) = 0;
  virtual int32_t GetStreamByIndex(int32_t index, VandrelStreamDescription* stream) = 0;
  // The container index of the video stream a player would choose, -1 when none (a cover
  // picture is none).
  virtual int32_t BestVideoStream() = 0;
  // The container's duration in microseconds, -1 when unknown.
  virtual int64_t DurationUs() = 0;
  // FFmpeg's short name of the container ("mov,mp4,m4a,3gp,3g2,mj2"), valid until Release.
  virtual const char* FormatName() = 0;
  virtual void Release() = 0;

 protected:
  ~IVandrelSource() = default;  // released with Release, never with delete
};

// The extension of one transcoder object, version 1.
//
// Options, each with its type and default (the defaults are the library's behaviour
// without the extension). A value set applies from the next Start on; a running or
// already started job keeps the values it started with. mp4.* options apply to MP4
// output only.
//   mp4.faststart   bool  false  the index (moov) in front of the pictures, so that a
//                                player can start before the download ends; written by
//                                moving the pictures once the job ends
//   mp4.fragmented  bool  false  fragmented MP4: the index first, then fragments of at
//                                most one second that each start where a key picture or
//                                the one-second limit falls, written out as each one
//                                closes; a job that dies leaves a file that plays up to
//                                its last complete fragment. Takes precedence over
//                                mp4.faststart. Without chapters.
//   metadata        bool  false  copy the source's global tags (title, date, location,
//                                ...) and the video stream's language
//   chapters        bool  false  copy the source's chapters (MP4 and Matroska)
//   audio           string "none"  what happens to the source's audio:
//                                "none"  video only;
//                                "copy"  the source's packets as they are, for streams
//                                        whose codec the container takes (others dropped);
//                                "aac"   decoded and encoded with FFmpeg's AAC encoder;
//                                "auto"  copied where the container takes the codec, AAC
//                                        otherwise.
//                                The audio starts where the video starts (audio before
//                                the first picture is cut) and ends at the last picture's
//                                end, also for a stopped job. A copied packet that
//                                straddles either end is kept: at the start MP4 skips
//                                its part before the picture with an edit list, Matroska
//                                and FLV start every stream that fraction of a packet
//                                later; at the end a copy may run past the video by less
//                                than one audio frame. AAC is cut to the sample. An audio stream that cannot be decoded or encoded
//                                is left out (logged at level 3); the video goes on.
//   audio.bitrate   int   160000 AAC's bit rate per stream, 16000 to 512000 bit/s
//   audio.streams   string "first" "first": the source's default audio stream;
//                                "all": every audio stream, in source order, with its
//                                language (FLV holds one: the first that can be carried)
//   quality         int   23     constant quality, 0 (best) to 51, on x264's CRF scale
//                                (NVENC: its constant-quality level nearest to it);
//                                used when TranscoderParams asks for no average bit rate.
//                                The peak bit rate, when set, still caps it. Below 23 the
//                                encoder's smallest quantisers move down with it (see
//                                qpmin). 0 is lossless with x264, coded in the High 4:4:4
//                                Predictive profile whatever TranscoderParams::profile says
//                                (players without that profile cannot show it)
//   qpmin           int   -1     the smallest quantiser a picture may be coded with:
//                                -1  the job's own levels, 21, 24 and 28 for I, P and B
//                                    pictures (moved down with a quality below 23);
//                                0   no floor beyond the encoder's own;
//                                1 .. 51  that quantiser, for every picture type
//   picture.exact_size bool false  the pictures at TranscoderParams' width and height
//                                made even (an odd side goes down by one: 641x359 becomes
//                                640x358) instead of each rounded to the
//                                nearest multiple of 16 (1080 to 1072). The encoder codes
//                                whole macroblocks and writes the cropping into the
//                                stream, so players show the size asked for. The sample
//                                aspect stays the source's times the params' factors
//   preset          str   "veryfast"  how much work the encoder spends per picture:
//                                "ultrafast", "superfast", "veryfast", "faster", "fast",
//                                "medium", "slow", "slower", "veryslow" (x264's presets;
//                                NVENC p1 .. p7, slower ones giving smaller files of the
//                                same quality)
//   tune            str   ""     x264's tuning for a kind of source or use: "film",
//                                "animation", "grain", "stillimage", "fastdecode",
//                                "zerolatency"; "" for none (NVENC: zerolatency only)
//   range.start     int   0      the part of the source transcoded starts here, in
//                                microseconds from the source's start (the time a
//                                player shows). The job seeks to the key picture at or
//                                before it (further back when a damaged or missing index
//                                proves the seek wrong; an input that cannot seek is read
//                                up to it) and keeps exactly the pictures whose time, to
//                                the microsecond, is at or after it: the first of them is
//                                the output's time 0, and the audio starts at that instant.
//                                Progress runs from 0 to 1 over the range. Chapters that
//                                overlap the range are kept, cut to it and moved by its
//                                start. 0 to 2^61 - 1.
//   range.end       int   -1     the range's end, exclusive, in the same microseconds;
//                                -1: the end of the source. A job with a range ends with
//                                its last picture (without one, the last picture is given
//                                twice, as it always was). A range that ends at or before
//                                its start, or holds no picture, fails the job with status
//                                2 before anything is written.
//   range.repeat_end bool false  a range ends as the whole source does, with its last
//                                picture given twice (the last range of a source cut into
//                                ranges and joined, so that the join ends as one
//                                transcode of the whole source). No effect without a range.
//   parallel        str   "off"  "off": one stream. "N" (1 .. 256): N segment workers,
//                                each transcoding ranges of the source that start at its
//                                key pictures (at multiples of idrPeriod when the params
//                                fix the GOP), on its share of the CPUs; the segments are
//                                joined into the output without re-encoding, with the
//                                same pictures at the same times as one stream gives.
//                                "auto": one worker per so many CPUs as one encoder
//                                keeps busy at the picture height and preset (4 at 1080
//                                lines and veryfast; the README has the table), at most
//                                one per 4 s of source, and one stream when that makes
//                                fewer than 2. On an NVIDIA adapter at most 3 workers
//                                (encoder sessions). The workers share the job's CPUs
//                                (VANDREL_THREADS included) between them. Only a whole
//                                source in a regular file that can seek runs in
//                                segments: a range, a pipe or FIFO, mp4.faststart,
//                                mp4.fragmented, chapters copied from the source, more
//                                than one video stream, an interlaced source with
//                                deinterlace set and a source whose clock steps back
//                                run as one stream, as does a source whose segments do
//                                not join (a line in the log says why).
// A name outside these lists, a quality outside 0 .. 51, a qpmin outside -1 .. 51, a
// range time out of its bounds or another parallel value is VANDREL_EXT_BAD_VALUE.
class IVandrelExtension {
 public:
  // The version of the table behind this pointer: at least the one asked for.
  virtual uint32_t Version() = 0;

  virtual int32_t SetOptionBool(const char* name, bool value) = 0;
  virtual int32_t SetOptionInt(const char* name, int64_t value) = 0;
  virtual int32_t SetOptionString(const char* name, const char* value) = 0;
  // The value that the next Start will use.
  virtual int32_t GetOptionBool(const char* name, bool* value) = 0;
  virtual int32_t GetOptionInt(const char* name, int64_t* value) = 0;
  // Copies the value, cut to fit, zero-terminated, into `buffer` of `size` bytes.
  virtual int32_t GetOptionString(const char* name, char* buffer, uint32_t size) = 0;

  // Opens `path` (UTF-16, zero-terminated) and describes it; independent of the
  // transcoder's paths and jobs. On success stores a description at *source, which the
  // host releases. Otherwise *source is null and, when `message` is not null, a line
  // saying what went wrong is stored there (cut to `messageSize` bytes, zero-terminated).
  // A source that is waited for (a FIFO, a pipe) is given up after 5 s without what the
  // description needs (VANDREL_EXT_CANNOT_OPEN); a path that is not UTF-16 or is longer
  // than 4095 bytes in UTF-8 is VANDREL_EXT_INVALID_ARGUMENT.
  virtual int32_t DescribeSource(const char16_t* path, IVandrelSource** source, char* message,
                                 uint32_t messageSize) = 0;

 protected:
  ~IVandrelExtension() = default;  // owned by the transcoder
};

// Stores the extension of `transcoder` (from CreateVandrel of the same library) at
// *extension when the library knows table version `version`; else stores null and answers
// VANDREL_EXT_NOT_AVAILABLE (VANDREL_EXT_INVALID_ARGUMENT for null pointers).
// Hosts reach it through VandrelFindExtension, so that they run with older libraries too.
VANDREL_API int32_t VandrelGetExtension(IVideoTranscoder* transcoder, uint32_t version,
                                        IVandrelExtension** extension);

using VandrelGetExtensionFunction = int32_t (*)(IVideoTranscoder*, uint32_t, IVandrelExtension**);

// The extension of `transcoder`, looked up at run time in `library` (a dlopen handle, or
// RTLD_DEFAULT for a host linked with the library); null when the library has none of
// this header's version, which is how a host learns that it is not available.
inline IVandrelExtension* VandrelFindExtension(void* library, IVideoTranscoder* transcoder) {
  const auto entry =
      reinterpret_cast<VandrelGetExtensionFunction>(dlsym(library, VANDREL_EXTENSION_ENTRY));
  IVandrelExtension* extension = nullptr;
  if (!entry || entry(transcoder, VANDREL_EXTENSION_VERSION, &extension) != VANDREL_EXT_OK) {
    return nullptr;
  }
  return extension;
}
