// Audio carried over by the host extension's "audio" options, end to end with the real
// encoder library: sources made by ffmpeg, outputs read back with ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/PacedFifo.h"
#include "binding/NvEncApi.h"
#include "transcoder/AudioJob.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/Vandrel.h"

using audio_job::Job;
using audio_job::Span;
using audio_job::StreamSpan;
using audio_job::Transcode;
using testing_support::LogCapture;
using testing_support::PacedFifo;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

constexpr double kFrame = 1.0 / 30.0;                  // the sources' picture duration
constexpr double kAudioFrame = 1024.0 / 48000.0;       // one AAC packet of the sources
const char* const kOutputs[] = {"mp4", "mkv", "flv"};  // TranscoderParams::container 0, 1, 2

// A source whose picture flashes white and whose sound beeps 1 kHz at the same instants,
// once a second, for `seconds`, 30 pictures a second, its times starting at 1.3 s.
bool MakeFlashAndBeep(const std::string& path, int seconds, const std::string& audioCodec,
                      const std::vector<std::string>& extra = {}) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "color=black:s=160x120:r=30:d=" + d +
          ",format=yuv420p,geq=lum='if(lt(mod(T\\,1)\\,0.03)\\,235\\,16)':cb=128:cr=128",
      "-f", "lavfi", "-i",
      "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,sin(2*PI*1000*t)\\,0)':s=48000:d=" + d,
      "-c:v", "libx264", "-preset", "ultrafast", "-c:a", audioCodec};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-output_ts_offset", "1.3", path});
  return RunFfmpeg(args);
}

// Where the pictures turn white (mean luma above 128) and where the sound starts after
// silence, seconds, as ffmpeg's signalstats and silencedetect find them.
struct Marks {
  std::vector<double> flashes;
  std::vector<double> beeps;
};

// The number after `key` in `line`, or NaN when `key` is not in it. (No std::regex: GCC 12
// warns about its internals under the sanitizers.)
double NumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? std::nan("") : std::atof(line.c_str() + at + key.size());
}

Marks FindMarks(const std::string& file) {
  Marks marks;
  const auto v = RunProgram({"ffmpeg", "-nostdin", "-v", "info", "-i", file, "-map", "0:v:0",
                             "-vf", "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-",
                             "-f", "null", "-"});
  std::istringstream lines(v.output);
  double time = 0;
  bool white = false;
  for (std::string line; std::getline(lines, line);) {
    if (const double t = NumberAfter(line, "pts_time:"); !std::isnan(t)) {
      time = t;
    } else if (const double luma = NumberAfter(line, "YAVG="); !std::isnan(luma)) {
      if (luma > 128 && !white) marks.flashes.push_back(time);
      white = luma > 128;
    }
  }
  const auto a = RunProgram({"ffmpeg", "-nostdin", "-v", "info", "-i", file, "-map", "0:a:0",
                             "-af", "silencedetect=n=-30dB:d=0.02", "-f", "null", "-"});
  // silencedetect also ends the silence at the end of the sound, which is no beep.
  const Span audio = StreamSpan(file, "a:0");
  std::istringstream report(a.output);
  for (std::string line; std::getline(report, line);) {
    const double end = NumberAfter(line, "silence_end: ");
    if (!std::isnan(end) && end < audio.end - 0.03) marks.beeps.push_back(end);
  }
  // A beep at the very start shows no silence before it: the audio's first sample is it.
  if (!marks.flashes.empty() && (marks.beeps.empty() || marks.beeps[0] > marks.flashes[0] + 0.5))
    marks.beeps.insert(marks.beeps.begin(), std::max(audio.start, 0.0));
  return marks;
}

TEST(AudioTest, FlashesAndBeepsStayTogetherFromStartToEnd) {
  ScratchDir dir;
  constexpr int kSeconds = 60;  // one flash and one beep a second
  const std::string source = dir.File("sync.mp4");
  ASSERT_TRUE(MakeFlashAndBeep(source, kSeconds, "aac"));
  for (const char* mode : {"copy", "aac"}) {
    for (int32_t container = 0; container < 3; ++container) {
      SCOPED_TRACE(std::string(mode) + " into " + kOutputs[container]);
      const std::string out = dir.File(std::string(mode) + "." + kOutputs[container]);
      ASSERT_EQ(Transcode(source, out, container, Job{mode}), 0);
      const Marks marks = FindMarks(out);
      ASSERT_EQ(marks.flashes.size(), size_t{kSeconds});
      ASSERT_EQ(marks.beeps.size(), size_t{kSeconds});
      for (size_t i = 0; i < kSeconds; ++i) {
        EXPECT_NEAR(marks.beeps[i], marks.flashes[i], kFrame) << "mark " << i;
      }
      const Span video = StreamSpan(out, "v:0"), audio = StreamSpan(out, "a:0");
      EXPECT_NEAR(marks.flashes[0], video.start, kFrame);  // the source's 1.3 s are gone
      EXPECT_NEAR(audio.start, video.start, kFrame);
      // The source's sound and pictures both last kSeconds; the output's video ends with its
      // last picture once more, a frame later, which the sound does not reach.
      EXPECT_NEAR(audio.end - audio.start, kSeconds, kFrame);
      EXPECT_LE(audio.end, video.end + kAudioFrame);
    }
  }
}

// The container's start, seconds, as ffprobe shows it.
double SourceStart(const std::string& file) {
  return std::atof(RunProgram({"ffprobe", "-v", "error", "-show_entries", "format=start_time",
                               "-of", "csv=p=0", file})
                       .output.c_str());
}

// One line per stream of the output: "codec_type codec_name language".
std::vector<std::string> Streams(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                             "stream=codec_type,codec_name:stream_tags=language", "-of",
                             "compact=p=0:nk=1", file});
  std::vector<std::string> streams;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;  // codec_name, codec_type, language (ffprobe's order)
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
    if (fields.size() < 2) continue;
    std::string stream = fields[1] + " " + fields[0];
    if (fields.size() > 2 && !fields[2].empty()) stream += " " + fields[2];
    streams.push_back(stream);
  }
  return streams;
}

// The MD5 of each packet of the first audio stream, as `-c copy` hands them out.
std::vector<std::string> AudioPackets(const std::string& file) {
  const auto r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-map", "0:a:0",
                             "-c", "copy", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash, then side data, which may differ
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    if (fields.size() > 5) hashes.push_back(fields[5].substr(fields[5].rfind(' ') + 1));
  }
  return hashes;
}

// True when `part` is a run of consecutive elements of `whole`.
bool IsRunOf(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  return !part.empty() &&
         std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

TEST(AudioTest, AutoCopiesWhatTheContainerTakesAndEncodesTheRestToAac) {
  struct Case {
    const char* codec;    // as ffprobe names it
    const char* encoder;  // ffmpeg's, to make the source
    bool copied[3];       // into MP4, Matroska, FLV
  };
  const Case cases[] = {
      {"aac", "aac", {true, true, true}},           {"mp3", "libmp3lame", {true, true, true}},
      {"opus", "libopus", {true, true, false}},     {"ac3", "ac3", {true, true, false}},
      {"flac", "flac", {false, true, false}},       {"pcm_s16le", "pcm_s16le", {false, true, false}},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string source = dir.File(std::string("source-") + c.codec + ".mkv");
    ASSERT_TRUE(MakeFlashAndBeep(source, 2, c.encoder)) << c.codec;
    const std::vector<std::string> sourcePackets = AudioPackets(source);
    for (int32_t container = 0; container < 3; ++container) {
      SCOPED_TRACE(std::string(c.codec) + " into " + kOutputs[container]);
      const std::string out = dir.File(std::string(c.codec) + "." + kOutputs[container]);
      ASSERT_EQ(Transcode(source, out, container, Job{"auto"}), 0);
      const std::vector<std::string> streams = Streams(out);
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_EQ(streams[1].substr(0, streams[1].find(' ', 6)),
                std::string("audio ") + (c.copied[container] ? c.codec : "aac"));
      if (!c.copied[container]) continue;
      // Cut to the pictures' 2 s, and otherwise the source's packets as they are.
      const std::vector<std::string> packets = AudioPackets(out);
      EXPECT_TRUE(IsRunOf(packets, sourcePackets));
      EXPECT_GE(packets.size() + 3, sourcePackets.size());
    }
  }
}

TEST(AudioTest, AllStreamsKeepsEveryTrackWithItsLanguage) {
  ScratchDir dir;
  const std::string sync = dir.File("sync.mkv"), source = dir.File("three.mkv");
  ASSERT_TRUE(MakeFlashAndBeep(sync, 2, "aac"));
  ASSERT_TRUE(RunFfmpeg({"-i", sync, "-f", "lavfi", "-i", "sine=d=2:r=48000", "-f", "lavfi", "-i",
                         "sine=d=2:r=44100", "-map", "0:v", "-map", "0:a", "-map", "1:a", "-map",
                         "2:a", "-c:v", "copy", "-c:a:0", "copy", "-c:a:1", "libmp3lame",
                         "-c:a:2", "flac", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1",
                         "language=fra", "-metadata:s:a:2", "language=deu", source}));
  const std::vector<std::string> all = {"video h264", "audio aac eng", "audio mp3 fra",
                                        "audio aac deu"};
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(kOutputs[container]);
    const std::string out = dir.File(std::string("all.") + kOutputs[container]);
    ASSERT_EQ(Transcode(source, out, container, Job{"auto", "all"}), 0);
    std::vector<std::string> want = all;
    if (container == 1) want[3] = "audio flac deu";
    if (container == 2) want = {"video h264", "audio aac"};  // FLV: one, without languages
    std::vector<std::string> got = Streams(out);
    if (!got.empty()) got[0] = got[0].substr(0, 10);  // "video h264", whatever its language
    EXPECT_EQ(got, want);
    const std::string first = dir.File(std::string("first.") + kOutputs[container]);
    ASSERT_EQ(Transcode(source, first, container, Job{"auto", "first"}), 0);
    EXPECT_EQ(Streams(first).size(), 2u);
    const std::string none = dir.File(std::string("none.") + kOutputs[container]);
    ASSERT_EQ(Transcode(source, none, container, Job{"none", "all"}), 0);
    EXPECT_EQ(Streams(none).size(), 1u);
  }
}

// The sound never runs past the last picture by more than one audio packet, whether the
// source's sound is longer than its pictures, shorter, or the host stops the job midway.
TEST(AudioTest, SoundEndsWithThePictures) {
  ScratchDir dir;
  const std::string longer = dir.File("longer.mkv"), shorter = dir.File("shorter.mkv");
  // Pictures for 2 s; sound for 4 s, or for 1 s.
  ASSERT_TRUE(MakeFlashAndBeep(longer, 4, "aac", {"-t", "4", "-vf", "trim=duration=2"}));
  ASSERT_TRUE(MakeFlashAndBeep(shorter, 2, "aac", {"-af", "atrim=duration=1"}));
  for (const char* mode : {"copy", "aac"}) {
    for (int32_t container = 0; container < 3; ++container) {
      SCOPED_TRACE(std::string(mode) + " into " + kOutputs[container]);
      const std::string a = dir.File(std::string("longer-") + mode + "." + kOutputs[container]);
      ASSERT_EQ(Transcode(longer, a, container, Job{mode}), 0);
      // Times from the video's start: Matroska and FLV start every stream later by the
      // AAC encoder's priming.
      Span video = StreamSpan(a, "v:0"), audio = StreamSpan(a, "a:0");
      EXPECT_NEAR(video.end - video.start, 2.0 + kFrame, kFrame / 2);
      EXPECT_LE(audio.end, video.end + kAudioFrame);
      EXPECT_GE(audio.end, video.end - kAudioFrame);
      const std::string b = dir.File(std::string("shorter-") + mode + "." + kOutputs[container]);
      ASSERT_EQ(Transcode(shorter, b, container, Job{mode}), 0);
      video = StreamSpan(b, "v:0");
      audio = StreamSpan(b, "a:0");
      EXPECT_NEAR(video.end - video.start, 2.0 + kFrame, kFrame / 2);
      // The source's AAC and, encoding, ours each end on a whole packet.
      EXPECT_NEAR(audio.end - video.start, 1.0, 2 * kAudioFrame);
    }
  }
  // Stopped once a third of a 30 s source, served over 15 s, has gone through. Its sound
  // is PCM (2.9 MB), so that the pipe's pace, not its first 256 KB, sets how fast it comes.
  const std::string paced = dir.File("paced.mkv");
  ASSERT_TRUE(MakeFlashAndBeep(paced, 30, "pcm_s16le"));
  for (const char* mode : {"copy", "aac"}) {
    SCOPED_TRACE(std::string("stopped, ") + mode);
    PacedFifo fifo(dir.File(std::string(mode) + ".fifo"), paced, 15.0, 0);
    const std::string out = dir.File(std::string("stopped-") + mode + ".mkv");
    CVandrel vandrel;
    ASSERT_EQ(Transcode(vandrel, fifo.path(), out, 1, Job{mode},
                        [](CVandrel& v) {
                          double progress = 0;
                          while (!v.IsFinished() && v.GetProgress(&progress) == 0 &&
                                 progress < 0.33) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          }
                          v.Stop();
                        }),
              0);
    const Span video = StreamSpan(out, "v:0"), audio = StreamSpan(out, "a:0");
    EXPECT_GT(video.end, 5.0);
    EXPECT_LT(video.end, 25.0);
    EXPECT_LE(audio.end, video.end + kAudioFrame);
    // A stop that interrupts the reading ends the sound where the reading ended: at the
    // packets read before the last picture's own, which is all the sound that reached the
    // job (the sound up to the last picture's start, in a source that interleaves its
    // streams by time). The last picture is written once more, a frame after it.
    EXPECT_GE(audio.end, video.end - 2 * kFrame - kAudioFrame);
  }
}

// Flips every third byte of every audio packet of `file` (where ffprobe places them),
// leaving every video byte as it is.
bool DamageAudio(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             "packet=pos,size", "-of", "csv=p=0", file});
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  std::istringstream lines(r.output);
  int damaged = 0;
  for (std::string line; std::getline(lines, line);) {
    const long size = std::atol(line.c_str());  // ffprobe's order: size, then pos
    const long pos = std::atol(line.c_str() + line.find(',') + 1);
    for (long at = pos; at < pos + size; at += 3) {
      bytes.seekg(at);
      const int c = bytes.get();
      bytes.seekp(at);
      bytes.put(static_cast<char>(c ^ 0x5A));
    }
    ++damaged;
  }
  return r.exitCode == 0 && damaged > 10 && bytes.good();
}

TEST(AudioTest, DamagedSoundLeavesTheVideoWhole) {
  ScratchDir dir;
  const std::string source = dir.File("damaged.mp4");  // whose packet positions are exact
  ASSERT_TRUE(MakeFlashAndBeep(source, 2, "aac"));
  ASSERT_TRUE(DamageAudio(source));
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(kOutputs[container]);
    const std::string out = dir.File(std::string("out.") + kOutputs[container]);
    LogCapture log(3);
    ASSERT_EQ(Transcode(source, out, container, Job{"aac"}), 0);
    EXPECT_EQ(StreamSpan(out, "v:0").packets, 61);  // 60 pictures, the last once more
    const auto lines = log.Matching("Audio stream 1: a packet that does not decode");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "NVTRN");
  }
}

// A stream of a codec that no decoder knows (its Matroska codec name made unknown) is left
// out with a line that says why; the video and the other stream go on.
TEST(AudioTest, UndecodableStreamIsLeftOut) {
  ScratchDir dir;
  const std::string sync = dir.File("sync.mkv"), source = dir.File("unknown.mkv");
  ASSERT_TRUE(MakeFlashAndBeep(sync, 2, "libopus"));
  ASSERT_TRUE(RunFfmpeg({"-i", sync, "-f", "lavfi", "-i", "sine=d=2:r=48000", "-map", "0",
                         "-map", "1:a", "-c", "copy", "-c:a:1", "aac", source}));
  ASSERT_TRUE(clip_support::PatchFile(source, "A_OPUS", "A_OPUX"));
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(kOutputs[container]);
    const std::string out = dir.File(std::string("out.") + kOutputs[container]);
    LogCapture log(3);
    ASSERT_EQ(Transcode(source, out, container, Job{"auto", "all"}), 0);
    std::vector<std::string> streams = Streams(out);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].substr(0, 9), "audio aac");
    EXPECT_EQ(StreamSpan(out, "v:0").packets, 61);
    const auto lines = log.Matching("Audio stream 1 (none) left out: no decoder");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].tag, "NVTRN");
  }
}

// A range that starts between two pictures: the sound starts with the first picture at or
// after the start, to the sample when encoded (after the AAC encoder's priming, which the
// container skips), within one packet when copied (the packet that straddles it is kept and
// trimmed), and stays with the pictures at every flash.
TEST(AudioTest, RangeCutsTheSoundWhereItsFirstPictureIs) {
  ScratchDir dir;
  constexpr double kPriming = 1024.0 / 48000.0;  // the samples FFmpeg's AAC encoder adds
  for (const char* sourceKind : {"mkv", "mp4"}) {
    const std::string source = dir.File(std::string("sync.") + sourceKind);
    ASSERT_TRUE(MakeFlashAndBeep(source, 6, "aac"));
    for (const char* mode : {"copy", "aac"}) {
      for (int32_t container = 0; container < 3; ++container) {
        // The MP4 source, for its seeking, into one container only.
        if (std::string(sourceKind) == "mp4" && container != 1) continue;
        SCOPED_TRACE(std::string(mode) + " from " + sourceKind + " into " + kOutputs[container]);
        const std::string out = dir.File(std::string(mode) + "." + kOutputs[container]);
        // The range counts from the container's start, which the AAC priming may put before
        // the first picture; the flashes are at 3, 4 and 5 s of the pictures.
        ASSERT_EQ(Transcode(source, out, container, Job{mode, "first", 0, 2510000, 5500000}), 0);
        const double offset = StreamSpan(source, "v:0").start - SourceStart(source);
        const int first = static_cast<int>(std::ceil((2.51 - offset) / kFrame - 1e-6));
        const int last = static_cast<int>(std::ceil((5.5 - offset) / kFrame - 1e-6)) - 1;
        const Marks marks = FindMarks(out);
        const Span video = StreamSpan(out, "v:0"), audio = StreamSpan(out, "a:0");
        ASSERT_EQ(marks.flashes.size(), 3u);
        ASSERT_GE(marks.beeps.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
          // Matroska and FLV start every stream later by what a copied packet straddles.
          EXPECT_NEAR(marks.flashes[i] - video.start, 3.0 + i - first * kFrame, 0.002)
              << "flash " << i;
          const double beep = *std::min_element(
              marks.beeps.begin(), marks.beeps.end(), [&](double a, double b) {
                return std::fabs(a - marks.flashes[i]) < std::fabs(b - marks.flashes[i]);
              });
          EXPECT_NEAR(beep, marks.flashes[i], 0.002) << "flash " << i;
        }
        EXPECT_EQ(video.packets, last - first + 1);
        // Matroska and FLV count in milliseconds: half a tick more.
        const double tick = container == 0 ? 1.0 / 48000.0 : 0.0005 + 1.0 / 48000.0;
        if (std::string(mode) == "aac") {
          EXPECT_NEAR(audio.start + kPriming, video.start, tick);
        } else {
          EXPECT_LE(audio.start, video.start + tick);
          EXPECT_GT(audio.start, video.start - kAudioFrame);
        }
        EXPECT_LE(audio.end, video.end + kAudioFrame);
      }
    }
  }
}

}  // namespace
