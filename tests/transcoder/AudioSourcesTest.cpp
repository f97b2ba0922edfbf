// Sound from the kinds of files people have, end to end with the real encoder library:
// broadcast recordings whose sound starts late or whose clock jumps, an announced stream
// that stays empty, sound an hour longer than its pictures, a DVD's repeated time, a
// fragmented MP4 with late sound, a song whose only picture is its cover. Each source is
// made by ffmpeg and flashes and beeps together once a second; each output is read back
// with ffprobe and the flash-and-beep check (avsync.py).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transcoder/AudioJob.h"
#include "transcoder/ClipSupport.h"
#include "transcoder/FlashAndBeep.h"
#include "transcoder/Vandrel.h"

using audio_job::Job;
using audio_job::Span;
using audio_job::StreamSpan;
using audio_job::Transcode;
using flash_and_beep::Beeps;
using flash_and_beep::CheckSync;
using flash_and_beep::Flashes;
using flash_and_beep::MakeJump;
using flash_and_beep::Sync;
using testing_support::LogCapture;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

namespace {

constexpr double kFrame = 1.0 / 30.0;  // the sources' picture duration (MPEG-PS: 1/25)
const char* const kOutputs[] = {"mp4", "mkv", "flv"};

int AudioStreams(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                             "csv=p=0", file});
  int count = 0;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) count += line.rfind("audio", 0) == 0;
  return count;
}

// Pictures for `seconds` flashing from `from` on; the sound starts at `from`.
bool MakeLate(const std::string& path, int seconds, int from, const std::vector<std::string>& extra) {
  std::vector<std::string> args{
      "-f", "lavfi", "-i", Flashes(seconds, from), "-f", "lavfi", "-i", Beeps(seconds),
      "-filter_complex",
      "[1:a]atrim=start=" + std::to_string(from) + ",asetpts=PTS-STARTPTS+" +
          std::to_string(from) + "/TB[a]",
      "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
      "-c:a", "aac"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  return RunFfmpeg(args);
}

// 2 s of pictures with sound that goes on for an hour after them (made of one minute of
// silence copied sixty times).
bool MakeHourLonger(const ScratchDir& dir, const std::string& path) {
  const std::string beeps = dir.File("beeps.mkv"), silence = dir.File("silence.mkv");
  const std::string list = dir.File("list.txt"), sound = dir.File("sound.mkv");
  if (!RunFfmpeg({"-f", "lavfi", "-i", Beeps(2), "-ac", "1", "-c:a", "aac", beeps}) ||
      !RunFfmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono:d=60", "-c:a", "aac", silence})) {
    return false;
  }
  {
    std::ofstream entries(list);
    entries << "file '" << beeps << "'\n";
    for (int i = 0; i < 60; ++i) entries << "file '" << silence << "'\n";
  }
  return RunFfmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", sound}) &&
         RunFfmpeg({"-f", "lavfi", "-i", Flashes(2), "-i", sound, "-map", "0:v", "-map", "1:a",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy", path});
}

// An MPEG-PS (a DVD's VOB) with AC-3 sound, one packet's time repeating the one before
// (as near as ffmpeg writes it: one tick later), and a Matroska with an AAC packet whose
// time repeats exactly.
bool MakeRepeatedVob(const std::string& path) {
  return RunFfmpeg({"-f", "lavfi", "-i", Flashes(6, 0, 25), "-f", "lavfi", "-i", Beeps(6),
                    "-c:v", "mpeg2video", "-c:a", "ac3", "-bsf:a",
                    "setts=dts='if(eq(N\\,100)\\,PREV_INDTS\\,DTS)':pts='if(eq(N\\,100)\\,"
                    "PREV_INPTS\\,PTS)'",
                    "-f", "vob", path});
}
bool MakeRepeatedMkv(const std::string& path) {
  return RunFfmpeg({"-f", "lavfi", "-i", Flashes(6), "-f", "lavfi", "-i", Beeps(6), "-c:v",
                    "libx264", "-preset", "ultrafast", "-c:a", "aac", "-bsf:a",
                    "setts=ts='if(eq(N\\,100)\\,PREV_INDTS\\,DTS)'", path});
}

struct Source {
  const char* name;      // the test's name
  const char* file;      // the source's name, in the test's folder
  std::function<bool(const ScratchDir&, const std::string&)> make;
  std::string streams;   // "first" or "all"
  int flashes;           // after the event, where sound and pictures must meet
  double sound;          // seconds of sound the source has where it has pictures
  double soundStart;     // where the output's sound starts
  bool ac3;              // FLV does not take it as it is
  const char* logged;    // a line the job logs at level 3, or nullptr
  double syncMs = 40;    // the largest offset of a beep from its flash
};

// Across a jump the sound is placed as the pictures are: within less than an AAC packet,
// though the sound of each part outlasts its pictures and starts before them.
constexpr double kAcrossAJumpMs = 20;

const Source kSources[] = {
    {"LateInTs", "late.ts",
     [](const ScratchDir&, const std::string& path) {
       return MakeLate(path, 12, 10, {"-f", "mpegts"});
     },
     "first", 2, 2.0, 10.0, false, nullptr},
    {"EmptyPid", "empty.ts",
     [](const ScratchDir&, const std::string& path) {
       return RunFfmpeg({"-f", "lavfi", "-i", Flashes(3), "-f", "lavfi", "-i", Beeps(3), "-f",
                         "lavfi", "-i", "sine=d=3", "-filter_complex", "[2:a]aselect=0[e]",
                         "-map", "0:v", "-map", "1:a", "-map", "[e]", "-c:v", "libx264",
                         "-preset", "ultrafast", "-c:a", "aac", "-f", "mpegts", path});
     },
     "all", 3, 3.0, 0.0, false,
     "Audio stream 2 (aac) left out: its sample rate and channels are not known"},
    {"AnHourLonger", "hour.mkv", MakeHourLonger, "first", 2, 2.0, 0.0, false, nullptr},
    {"ClockAhead", "ahead.ts",
     [](const ScratchDir& dir, const std::string& path) { return MakeJump(dir, path, 3, 10, 610); },
     "first", 6, 6.0, 0.0, false, nullptr, kAcrossAJumpMs},
    {"ClockBack", "back.ts",
     [](const ScratchDir& dir, const std::string& path) { return MakeJump(dir, path, 3, 1000, 10); },
     "first", 6, 6.0, 0.0, false, nullptr, kAcrossAJumpMs},
    {"VobRepeatingATime", "repeat.vob",
     [](const ScratchDir&, const std::string& path) { return MakeRepeatedVob(path); }, "first", 6,
     6.0, 0.0, true, nullptr},
    {"MatroskaRepeatingATime", "repeat.mkv",
     [](const ScratchDir&, const std::string& path) { return MakeRepeatedMkv(path); }, "first", 6,
     6.0, 0.0, false, nullptr},
    {"FragmentedMp4LateSound", "late.mp4",
     [](const ScratchDir&, const std::string& path) {
       return MakeLate(path, 12, 10, {"-movflags", "frag_keyframe+empty_moov"});
     },
     "first", 2, 2.0, 10.0, false, nullptr},
};

// The test's name stands for the source in gtest's messages.
void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

class AudioSourcesTest : public testing::TestWithParam<Source> {};

// Copied and, where a container does not take the codec (AC-3 into FLV), encoded: for AAC
// the default audio is the copy in every container.
TEST_P(AudioSourcesTest, SoundStaysInSyncWithThePictures) {
  const Source& source = GetParam();
  ScratchDir dir;
  const std::string file = dir.File(source.file);
  ASSERT_TRUE(source.make(dir, file));
  std::vector<const char*> modes{"copy"};
  if (source.ac3) modes.push_back("auto");
  for (const char* mode : modes) {
    for (int32_t container = 0; container < 3; ++container) {
      SCOPED_TRACE(std::string(mode) + " into " + kOutputs[container]);
      const std::string out = dir.File(std::string("out.") + kOutputs[container]);
      LogCapture log(3);
      ASSERT_EQ(Transcode(file, out, container, Job{mode, source.streams}), 0);
      const Span video = StreamSpan(out, "v:0");
      EXPECT_GT(video.packets, 2 * 25);
      if (source.logged && container != 2) {  // FLV takes the first stream only
        EXPECT_TRUE(log.Contains(source.logged));
      }
      const bool carried = !(source.ac3 && container == 2 && std::string(mode) == "copy");
      ASSERT_EQ(AudioStreams(out), carried ? 1 : 0);
      if (!carried) continue;
      const Sync sync = CheckSync(out);
      EXPECT_EQ(sync.flashes, source.flashes);
      EXPECT_GE(sync.beeps, source.flashes);
      EXPECT_LE(sync.maxOffsetMs, source.syncMs);
      // Copied, the packet across each end of the pictures is kept whole; encoded, the
      // sound ends with the pictures and starts with the encoder's priming.
      const double packet = (source.ac3 ? 1536.0 : 1024.0) / 48000.0;
      const Span audio = StreamSpan(out, "a:0");
      EXPECT_NEAR(audio.end - audio.start, source.sound, kFrame + packet);
      EXPECT_NEAR(audio.start - video.start, source.soundStart, kFrame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, AudioSourcesTest, testing::ValuesIn(kSources),
                         [](const testing::TestParamInfo<Source>& info) {
                           return std::string(info.param.name);
                         });

// A song with its cover picture is refused, saying why; a video with a cover picture
// besides keeps its video and its sound.
TEST(AudioCoverTest, ACoverPictureIsNeverTheVideo) {
  ScratchDir dir;
  const std::string song = dir.File("song.mp3"), film = dir.File("film.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", Beeps(20), "-f", "lavfi", "-i",
                         "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
                         "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                         song}));
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", Flashes(2), "-i", song, "-map", "0:v", "-map",
                         "1:a", "-map", "1:v", "-c:v:0", "libx264", "-preset", "ultrafast",
                         "-c:v:1", "copy", "-disposition:v:1", "attached_pic", "-c:a", "copy",
                         "-t", "2", film}));
  for (const char* mode : {"copy", "auto"}) {
    SCOPED_TRACE(mode);
    const std::string out = dir.File(std::string("song-") + mode + ".mp4");
    LogCapture log(3);
    EXPECT_EQ(Transcode(song, out, 0, Job{mode}), 2);
    EXPECT_TRUE(log.Contains("Only a cover picture, no video: "));
    EXPECT_FALSE(clip_support::FileExists(out) && StreamSpan(out, "v:0").packets > 0);
    const std::string kept = dir.File(std::string("film-") + mode + ".mp4");
    ASSERT_EQ(Transcode(film, kept, 0, Job{mode}), 0);
    EXPECT_EQ(StreamSpan(kept, "v:0").packets, 61);  // 60 pictures, the last once more
    EXPECT_EQ(AudioStreams(kept), 1);
  }
}

}  // namespace
