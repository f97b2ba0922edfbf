/*
 * Holds the whole text that the command shows for --help, as one string with its line breaks and
 * columns already in place. Nothing is computed: the defaults, ranges and value names in it are
 * typed by hand and repeat rules that other code enforces. A change to an option therefore has to
 * be made in both places, for instance the preset and tune names, which ApplyExtensionOptions also
 * lists in its error messages.
 */
#include "HelpText.h"

namespace vandrel_cli {

// Builds a fresh string from a literal on each call, so the caller owns its copy and no state is
// shared between calls. It takes no arguments and looks at neither the terminal nor the library,
// so the text is the same on every machine and is wrapped by hand, not to the width of the window.
// The join command's usage errors send the user here with "see vandrel --help", so the join and
// plan forms have to stay described in it along with the transcode itself.
std::string HelpText() {
  // A raw literal: line breaks, quotes and backslashes stand as typed, and text starts right after
  // the opening parenthesis so that no blank line comes first. A closing parenthesis directly
  // followed by a double quote would end it early, so that pair must not appear inside. The worked
  // sizes follow Geometry.cpp: RoundToEven clears the lowest bit, 641x359 to 640x358;
  // RoundToMacroblock takes 1080 up to 1088, finds both neighbours 8 away and goes down to 1072.
  // The qpmin default of 0 and the parallel default of auto are the value_or fallbacks in
  // ExtensionOptions.cpp, not values read from the library.
  return R"(Usage: vandrel [options] INPUT OUTPUT
       vandrel [options] INPUT... -o DIR
Transcodes the video of INPUT into an H.264 file OUTPUT (MP4, Matroska or FLV).
The first audio stream is carried over (copied where the container takes its codec,
else encoded to AAC); subtitles and other streams are not.

Standard streams:
  INPUT -             read standard input: any input that is read from start to end
                      (MPEG-TS, Matroska, raw H.264, MP4 with its index in front)
  OUTPUT -            write standard output (needs --format): mkv, flv, or mp4 with
                      --fragmented; with -, --json goes to standard error

Ranges of one source, transcoded apart and joined (see the README):
  vandrel plan INPUT --segments N | --segment-seconds S [--stream N]
                      print ranges that start at INPUT's key pictures (JSON)
  vandrel join SEG... -o OUTPUT --audio-from INPUT [--plan PLAN]
                      join segments of INPUT without re-encoding, with its sound;
                      segments that do not fit are refused by name

Several inputs:
  -o, --output-dir D  transcode every INPUT into folder D, one after another, each
                      named after its input with the extension of --format (mp4 by
                      default); a table of the results at the end, and the exit
                      status of the input that did worst
  --jobs N            run N of them at once, the CPUs divided between them (default 1)

Output:
  --format F          container: mp4, mkv (or matroska), flv; default: OUTPUT's extension
  --profile P         H.264 profile: baseline, main or high (default, as x264's)
  --size WxH          picture size; default: the source's display size, exactly (the
                      encoder crops its whole macroblocks to it). An odd side goes down
                      by one, as 4:2:0 pictures are even (641x359 becomes 640x358)
  --round16           round sizes to the nearest multiple of 16 instead (1080 becomes
                      1072, the pixels made a little wide to keep the shape), as the
                      library does for hosts that do not ask for exact sizes
  --aspect X:Y        display aspect ratio of the output; default: the source's
  --pad T,B,L,R       black borders (top, bottom, left, right) in source pixels
  --pad-to WxH        letterbox or pillarbox into WxH, keeping the source's aspect
  --stream N          index of the input's video stream; default: the best one
  --start T           transcode from T: seconds (12.5), a clock time (1:02:03.250)
                      or a picture number (250f, at the source's average rate); the
                      output starts with the first picture at or after T, at time 0
  --end T             ...up to T, exclusive; default: the end of the source
  --duration D        ...for D (same forms) from the start; not with --end
  --repeat-end        end a range with its last picture once more, as the whole
                      source ends (the last range of a source joined by join)
  -y, --overwrite     replace OUTPUT if it exists
  -n, --no-overwrite  refuse an existing OUTPUT without asking (by default the
                      command asks on a terminal and refuses elsewhere)
  --faststart         MP4: put the index in front, so that a player can start while
                      the file is still downloading
  --fragmented        MP4: write fragments of at most a second that each play on
                      their own, so that a transcode that dies leaves a playable file
  --no-metadata       do not copy the source's title, date and other tags, nor the
                      video stream's language (copied by default)
  --no-chapters       do not copy the source's chapters (copied by default)

Audio:
  --audio A           none, copy (streams whose codec the container takes; others are
                      dropped), aac (encode every carried stream), auto (default: copy
                      where the container takes the codec, AAC otherwise)
  --audio-streams S   first (default: the source's default audio stream) or all
  --audio-bitrate R   AAC bit rate per stream, 16k to 512k; default 160k

Rate and structure:
  --bitrate R         average bit rate, e.g. 2M or 800k; default: quality-driven
  --maxrate R         peak bit rate over any second; default none (0), so that the
                      quality decides, as with x264 itself. auto: 6M at 1920x1080,
                      scaled with the pixel count (24M at 3840x2160), or --bitrate if
                      higher, for players and links that need a bound
  --quality Q         constant quality when no --bitrate is given: 0 (best) to 51,
                      x264's CRF scale (default 23); a --maxrate still caps it. 0 is
                      lossless, in the High 4:4:4 Predictive profile (no --profile then)
  --qpmin Q           no picture coded below quantiser Q, 0 to 51; default 0, x264's
                      own, so that still and simple pictures get the quality asked for
  --preset P          how much work the encoder spends: ultrafast, superfast,
                      veryfast (default), faster, fast, medium, slow, slower,
                      veryslow. Measured on a 20 s 1080p clip, other options at their
                      defaults (CPU seconds, size, PSNR-Y; bench/quality.sh):
        ultrafast 12 s  34.7 MB  51.7 dB    medium    32 s  14.0 MB  44.7 dB
        superfast 17 s  25.0 MB  49.6 dB    slow      52 s  13.9 MB  44.9 dB
        veryfast  20 s  12.4 MB  43.8 dB    slower    72 s  13.4 MB  45.0 dB
        faster    25 s  13.8 MB  44.8 dB    veryslow 111 s  12.6 MB  44.6 dB
        fast      30 s  14.1 MB  44.6 dB
  --tune T            x264's tuning for the source: film, animation, grain,
                      stillimage, fastdecode, zerolatency (default: none)
  --bframes N         B pictures between reference pictures, 0 to 16 (default 3, as
                      x264's; placed where they pay unless --fixed-gop)
  --idr-period N      pictures between IDR pictures at most; default: 10 s of the
                      source's frame rate (250 at 25 per second, 300 at 30); 0 lets the
                      encoder choose
  --dynamic-gop       key frames also at scene changes, B pictures where they pay
                      (default, as x264's)
  --fixed-gop         key frames only every --idr-period, B pictures in a fixed pattern
  --deblock M         deblocking: on (default), off, or a mode 0 to 2
  --no-deinterlace    keep interlaced pictures as they are
  --parallel P        auto (default), off or N: N segment workers transcode ranges of
                      the source that start at its key pictures side by side, joined
                      picture-exact; auto: one per 4 CPUs at 1080 lines and veryfast
                      (fewer for larger pictures and slower presets), one stream below
                      2. A pipe, a range, --faststart and --fragmented run as one
                      stream

Display:
  -q, --quiet         no progress and no summary; failures still show
  --json              print one JSON object with the result on standard output
                      (one per input with -o; on standard error when OUTPUT is -)
  -v, -vv             show the library's progress reports (-v) and traces (-vv)

Other:
  --gpu-info          say whether an H.264 encoder is usable and which adapter is fastest
  --version           print the version
  -h, --help          print this help

Exit status: 0 success, 1 FFmpeg libraries missing, 2 bad command line, input
could not be opened or OUTPUT exists (and was not to be replaced), 3 output could not be set up, 4 decoder could not be opened,
5 encoder could not be initialised, 6 encoding failed, 130/143 stopped by
SIGINT/SIGTERM (the output is closed properly and plays). A job that fails leaves an
existing OUTPUT as it was.

Environment: ORVANE_LOG_LEVEL and ORVANE_LOG_FILE set the library's logging (-v and
-vv leave a level given there alone); VANDREL_PROGRESS_INTERVAL sets the seconds
between progress lines when the output is not a terminal (default 2).

Examples:
  vandrel holiday.mkv holiday.mp4
  vandrel --size 1280x720 --bitrate 3M --maxrate 4M lecture.avi lecture.mp4
  vandrel --pad-to 640x480 widescreen.mp4 boxed.flv
  vandrel --bframes 2 --idr-period 50 --format mkv camera.mts out.video
  vandrel --quiet --json in.mp4 out.mkv
  cat capture.ts | vandrel --format mkv - - | mpv -
  vandrel --format mkv --jobs 2 day1/*.mts -o converted
)";
}

}  // namespace vandrel_cli
