// The description of sources the tests make: every stream in container order with what a
// host needs to choose its params, and a clear refusal of what cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/PacedFifo.h"
#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::Transcoder;
using testing_support::PacedFifo;
using testing_support::RunFfmpeg;
using testing_support::ScratchDir;

namespace {

const char* TypeName(int32_t type) {
  switch (type) {
    case VANDREL_STREAM_VIDEO: return "video";
    case VANDREL_STREAM_AUDIO: return "audio";
    case VANDREL_STREAM_SUBTITLE: return "subtitle";
    default: return "other";
  }
}

// One line per stream, in the words of the expectations below.
std::string Summary(const VandrelStreamDescription& s) {
  std::string line = std::to_string(s.index) + " " + TypeName(s.type) + " " + s.codec;
  if (s.language[0]) line += std::string(" ") + s.language;
  if (s.type == VANDREL_STREAM_AUDIO) {
    return line + " " + std::to_string(s.sampleRate) + " Hz " + std::to_string(s.channels) +
           " " + s.channelLayout + " aac " + s.aacLayout;
  }
  if (s.type != VANDREL_STREAM_VIDEO) return line;
  const auto text = [](int32_t a, const char* between, int32_t b) {
    return std::to_string(a) + between + std::to_string(b);
  };
  return line + " " + text(s.codedWidth, "x", s.codedHeight) + " shown " +
         text(s.displayWidth, "x", s.displayHeight) + " sar " +
         text(s.sampleAspectNum, ":", s.sampleAspectDen) + " rot " + std::to_string(s.rotation) +
         " rate " + text(s.frameRateNum, "/", s.frameRateDen) + " fields " +
         std::to_string(s.fieldOrder) + " colour " +
         text(s.colourPrimaries, "/", s.colourTransfer) + "/" +
         text(s.colourMatrix, "/", s.colourRange) + " depth " + std::to_string(s.bitDepth) +
         (s.mirrored ? " mirrored" : "");
}

// A copy of `from` whose last identity matrix (the video track's, after the movie's) has
// `entry` (0 for a, 4 for d) set to -1: the picture mirrored left to right or top to bottom.
bool MirroredCopy(const std::string& from, const std::string& to, int entry) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string one("\x00\x01\x00\x00", 4);
  const std::string zero(4, '\0');
  const std::string identity = one + zero + zero + zero + one + zero + zero + zero +
                               std::string("\x40\x00\x00\x00", 4);
  const size_t at = bytes.rfind(identity);
  if (at == std::string::npos || at == bytes.find(identity)) return false;
  bytes.replace(at + 4 * entry, 4, std::string("\xFF\xFF\x00\x00", 4));
  std::ofstream(to, std::ios::binary) << bytes;
  return true;
}

struct Source {
  const char* file;
  std::vector<std::string> make;  // ffmpeg's arguments, the output last
  const char* format;
  double seconds;  // the container's duration
  int32_t bestVideo;
  std::vector<std::string> streams;
};

std::vector<Source> Sources() {
  return {
      {"audio_first.mkv",
       {"-f", "lavfi", "-i", "sine=duration=1", "-f", "lavfi", "-i",
        "testsrc2=size=320x240:rate=25", "-t", "1", "-map", "0:a", "-map", "1:v", "-c:a", "aac",
        "-c:v", "libx264", "-preset", "ultrafast", "-metadata:s:a:0", "language=fre",
        "-metadata:s:v:0", "language=eng", "-color_primaries", "bt709", "-color_trc", "bt709",
        "-colorspace", "bt709", "-color_range", "tv"},
       "matroska,webm", 1.0, 1,
       {"0 audio aac fre 44100 Hz 1 mono aac mono",
        "1 video h264 eng 320x240 shown 320x240 sar 1:1 rot 0 rate 25/1 fields 1 colour 1/1/1/1 "
        "depth 8"}},
      {"two_video.mkv",
       {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f", "lavfi", "-i",
        "testsrc2=size=96x64:rate=10:duration=2", "-map", "0", "-map", "1", "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
       "matroska,webm", 2.0, 0,
       {"0 video h264 160x120 shown 160x120 sar 1:1 rot 0 rate 25/1 fields 1 colour 2/2/2/0 "
        "depth 8",
        "1 video h264 96x64 shown 96x64 sar 1:1 rot 0 rate 10/1 fields 1 colour 2/2/2/0 depth 8"}},
      // FFmpeg's "rotate" tag of 90 makes a player turn the picture a quarter to the left.
      {"rotated.mp4",
       {"-i", "@plain.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90"},
       "mov,mp4,m4a,3gp,3g2,mj2", 1.0, 0,
       {"0 video h264 und 320x240 shown 240x320 sar 1:1 rot 270 rate 25/1 fields 1 "
        "colour 2/2/2/0 depth 8"}},
      {"interlaced.ts",
       {"-f", "lavfi", "-i", "testsrc2=size=720x576:rate=25", "-t", "1", "-vf", "setfield=tff",
        "-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-aspect", "16:9",
        "-color_primaries", "bt470bg", "-color_trc", "gamma28", "-colorspace", "bt470bg",
        "-color_range", "tv"},
       "mpegts", 1.0, 0,
       {"0 video mpeg2video 720x576 shown 1024x576 sar 64:45 rot 0 rate 25/1 fields 2 colour "
        "5/5/5/1 depth 8"}},
      {"hdr.mkv",
       {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "1", "-c:v", "libx265",
        "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084",
        "-colorspace", "bt2020nc", "-x265-params", "log-level=error"},
       "matroska,webm", 1.0, 0,
       {"0 video hevc 160x120 shown 160x120 sar 1:1 rot 0 rate 25/1 fields 1 colour 9/16/9/1 "
        "depth 10"}},
      {"audio_only.m4a",
       {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-metadata:s:a:0", "language=ger"},
       "mov,mp4,m4a,3gp,3g2,mj2", 1.0, -1,
       {"0 audio aac ger 44100 Hz 1 mono aac mono"}},
      // Surround AAC does not carry as it is: 5.1 with side channels becomes 5.1.
      {"surround.mkv",
       {"-f", "lavfi", "-i", "aevalsrc=0:s=32000:c=5.1(side):d=1", "-c:a", "ac3"},
       "matroska,webm", 1.0, -1,
       {"0 audio ac3 32000 Hz 6 5.1(side) aac 5.1"}},
  };
}

class SourceDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(t.extension, nullptr) << extension_test::Library().error;
    ASSERT_TRUE(clip_support::MakeClip(dir.File("plain.mp4")));
  }
  // Describes `path`; the result, the description (or null) and the message.
  int32_t Describe(const std::string& path, IVandrelSource** source, std::string* message) {
    char text[512] = "untouched";
    const int32_t result = t.extension->DescribeSource(clip_support::ToUtf16(path).c_str(),
                                                       source, text, sizeof text);
    *message = text;
    return result;
  }
  // The first 1000 bytes of a Matroska file: FFmpeg says "File ended prematurely" when it
  // reads it.
  std::string CutFile() {
    const std::string cut = dir.File("cut.mkv");
    EXPECT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "1",
                           "-c:v", "mpeg4", dir.File("whole.mkv")}));
    std::ifstream in(dir.File("whole.mkv"), std::ios::binary);
    std::string head(1000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(cut, std::ios::binary) << head;
    return cut;
  }
  // Runs the describing host with `args` after the library, with the log in `log` at
  // `level` when it is given, at the logging library's default level and file otherwise.
  testing_support::ProgramResult RunHost(const std::vector<std::string>& args,
                                         const std::string& log = "",
                                         const std::string& level = "7") {
    std::vector<std::string> argv{"env", "-u", "ORVANE_LOG_LEVEL", "-u", "ORVANE_LOG_FILE"};
    if (!log.empty()) {
      argv.insert(argv.end(), {"ORVANE_LOG_LEVEL=" + level, "ORVANE_LOG_FILE=" + log});
    }
#if defined(__SANITIZE_ADDRESS__)
    argv.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
#endif
    argv.insert(argv.end(), {DESCRIBE_HOST, VANDREL_LIBRARY});
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::RunProgram(argv);
  }
  ScratchDir dir;
  Transcoder t;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(SourceDescriptionTest, DescribesEveryStream) {
  for (const Source& source : Sources()) {
    SCOPED_TRACE(source.file);
    std::vector<std::string> make = source.make;
    for (std::string& arg : make) {
      if (arg[0] == '@') arg = dir.File(arg.substr(1));
    }
    make.push_back(dir.File(source.file));
    ASSERT_TRUE(RunFfmpeg(make));
    IVandrelSource* described = nullptr;
    std::string message;
    ASSERT_EQ(Describe(dir.File(source.file), &described, &message), VANDREL_EXT_OK) << message;
    std::vector<std::string> streams;
    for (int32_t i = 0; i < described->StreamCount(); ++i) {
      VandrelStreamDescription s{};
      s.size = sizeof s;
      EXPECT_EQ(described->GetStream(i, &s), VANDREL_EXT_OK);
      EXPECT_EQ(s.size, sizeof s);
      streams.push_back(Summary(s));
    }
    EXPECT_EQ(streams, source.streams);
    EXPECT_EQ(described->BestVideoStream(), source.bestVideo);
    EXPECT_NEAR(described->DurationUs() / 1e6, source.seconds, 0.1);
    EXPECT_STREQ(described->FormatName(), source.format);
    described->Release();
  }
}

TEST_F(SourceDescriptionTest, MirroredPicturesAreMirroredThenTurned) {
  const struct {
    int entry;
    const char* orientation;
  } cases[] = {{0, "rot 0"}, {4, "rot 180"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string file = dir.File("mirrored" + std::to_string(c.entry) + ".mp4");
    ASSERT_TRUE(MirroredCopy(dir.File("plain.mp4"), file, c.entry));
    IVandrelSource* described = nullptr;
    std::string message;
    ASSERT_EQ(Describe(file, &described, &message), VANDREL_EXT_OK) << message;
    VandrelStreamDescription s{};
    s.size = sizeof s;
    ASSERT_EQ(described->GetStream(0, &s), VANDREL_EXT_OK);
    EXPECT_EQ(Summary(s), std::string("0 video h264 und 320x240 shown 320x240 sar 1:1 ") +
                              c.orientation +
                              " rate 25/1 fields 1 colour 2/2/2/0 depth 8 mirrored");
    described->Release();
  }
}

// A song's cover picture is an attachment with its picture's size, never the best video;
// beside a real video stream, that one is.
TEST_F(SourceDescriptionTest, ACoverPictureIsAnAttachmentAndNeverTheBestVideo) {
  const std::string song = dir.File("song.mp3"), film = dir.File("film.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                         "color=red:s=64x48:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
                         "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                         song}));
  ASSERT_TRUE(RunFfmpeg({"-i", song, "-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-map", "1:v",
                         "-map", "0:a", "-map", "0:v", "-c:v:0", "libx264", "-c:v:1", "copy",
                         "-c:a", "copy", "-disposition:v:1", "attached_pic", film}));
  const struct {
    std::string file;
    int32_t cover;      // the cover's container index
    int32_t bestVideo;  // -1: none
  } cases[] = {{song, 1, -1}, {film, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    IVandrelSource* described = nullptr;
    std::string message;
    ASSERT_EQ(Describe(c.file, &described, &message), VANDREL_EXT_OK) << message;
    VandrelStreamDescription s{};
    s.size = sizeof s;
    ASSERT_EQ(described->GetStreamByIndex(c.cover, &s), VANDREL_EXT_OK);
    EXPECT_EQ(s.type, VANDREL_STREAM_ATTACHMENT);
    EXPECT_STREQ(s.codec, "mjpeg");
    EXPECT_EQ(s.codedWidth, 64);
    EXPECT_EQ(s.codedHeight, 48);
    EXPECT_EQ(described->BestVideoStream(), c.bestVideo);
    described->Release();
  }
}

TEST_F(SourceDescriptionTest, RecordsAreFilledNoFurtherThanTheHostSays) {
  IVandrelSource* described = nullptr;
  std::string message;
  ASSERT_EQ(Describe(dir.File("plain.mp4"), &described, &message), VANDREL_EXT_OK) << message;
  VandrelStreamDescription s;
  std::memset(&s, 0x7F, sizeof s);
  s.size = offsetof(VandrelStreamDescription, type);  // a host that knows size and index only
  ASSERT_EQ(described->GetStreamByIndex(0, &s), VANDREL_EXT_OK);
  EXPECT_EQ(s.size, offsetof(VandrelStreamDescription, type));
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.type, 0x7F7F7F7F);
  s.size = sizeof s;
  EXPECT_EQ(described->GetStream(1, &s), VANDREL_EXT_NO_SUCH_STREAM);
  EXPECT_EQ(described->GetStreamByIndex(-1, &s), VANDREL_EXT_NO_SUCH_STREAM);
  EXPECT_EQ(described->GetStream(0, nullptr), VANDREL_EXT_INVALID_ARGUMENT);
  described->Release();
}

TEST_F(SourceDescriptionTest, InputsThatCannotBeOpenedAreRefusedWithTheReason) {
  std::ofstream(dir.File("notes.txt")) << "These are notes, not a video.\n";
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {{dir.File("missing.mkv"), "No such file or directory"},
               {dir.File("notes.txt"), "Invalid data found when processing input"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    IVandrelSource* described = reinterpret_cast<IVandrelSource*>(&t);  // a sentinel
    std::string message;
    EXPECT_EQ(Describe(c.path, &described, &message), VANDREL_EXT_CANNOT_OPEN);
    EXPECT_EQ(described, nullptr);
    EXPECT_EQ(message, "cannot open input " + c.path + ": " + c.reason);
  }
  IVandrelSource* described = nullptr;
  EXPECT_EQ(t.extension->DescribeSource(nullptr, &described, nullptr, 0),
            VANDREL_EXT_INVALID_ARGUMENT);
  EXPECT_EQ(t.extension->DescribeSource(u"x.mkv", nullptr, nullptr, 0),
            VANDREL_EXT_INVALID_ARGUMENT);
}

// Paths the library cannot take are refused saying what is wrong with them.
TEST_F(SourceDescriptionTest, UnusablePathsAreRefusedSayingWhy) {
  std::u16string lone = clip_support::ToUtf16(dir.File("x.mkv"));
  const size_t at = lone.size() - 5;
  lone[at] = u'\xDC00';
  const struct {
    std::u16string path;
    std::string says;
  } cases[] = {
      {clip_support::ToUtf16(dir.File(std::string(4100, 'a'))),
       "the source path is longer than 4095 bytes in UTF-8"},
      {lone, "the source path holds an unpaired UTF-16 surrogate at position " + std::to_string(at)},
      {u"", "no source path given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    IVandrelSource* described = reinterpret_cast<IVandrelSource*>(&t);
    char message[256] = "untouched";
    EXPECT_EQ(t.extension->DescribeSource(c.path.c_str(), &described, message, sizeof message),
              VANDREL_EXT_INVALID_ARGUMENT);
    EXPECT_EQ(described, nullptr);
    EXPECT_EQ(std::string(message), c.says);
  }
}

// A FIFO that no writer opens: the description gives up after its bounded wait and says
// why. Should it wait on regardless, the test opens the FIFO for writing after a minute
// and closes it again, so that a wrong answer fails the test instead of hanging it.
TEST_F(SourceDescriptionTest, FifoWithoutAWriterIsGivenUpWithTheReason) {
  const std::string fifo = dir.File("nobody.mkv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool answered = false;
  std::thread rescue([&] {
    std::unique_lock hold(lock);
    if (changed.wait_for(hold, std::chrono::seconds(60), [&] { return answered; })) return;
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  });
  IVandrelSource* described = nullptr;
  std::string message;
  const int32_t result = Describe(fifo, &described, &message);
  {
    const std::lock_guard hold(lock);
    answered = true;
  }
  changed.notify_all();
  rescue.join();
  EXPECT_EQ(result, VANDREL_EXT_CANNOT_OPEN);
  EXPECT_EQ(described, nullptr);
  EXPECT_EQ(message, "cannot open input " + fifo +
                         ": nothing to read within 5 s (a FIFO or a pipe without a writer, or "
                         "a slow one)");
}

// A FIFO whose writer delivers a stream is described like the file.
TEST_F(SourceDescriptionTest, FifoWithAWriterIsDescribed) {
  const std::string clip = dir.File("plain.mkv");
  ASSERT_TRUE(RunFfmpeg({"-i", dir.File("plain.mp4"), "-c", "copy", clip}));
  PacedFifo fifo(dir.File("served.mkv"), clip, 0.5);
  IVandrelSource* described = nullptr;
  std::string message;
  ASSERT_EQ(Describe(fifo.path(), &described, &message), VANDREL_EXT_OK) << message;
  VandrelStreamDescription video{};
  video.size = sizeof video;
  EXPECT_EQ(described->GetStreamByIndex(described->BestVideoStream(), &video), VANDREL_EXT_OK);
  EXPECT_GT(video.codedWidth, 0);
  EXPECT_STREQ(described->FormatName(), "matroska,webm");
  described->Release();
}

// What FFmpeg says while it describes a cut file is the log's (level 7, tag NVDEC, the
// demuxer as the source): nothing reaches the host's standard output or error, whatever
// the log's level.
TEST_F(SourceDescriptionTest, FFmpegMessagesGoToTheLogNotTheHostsStreams) {
  const std::string cut = CutFile();
  const std::string log = dir.File("log.txt");
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "level 7" : "level 3");
    const testing_support::ProgramResult r = RunHost({cut}, traced ? log : "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.rfind("result=", 0), 0u) << r.output;
    EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << r.output;  // that line alone
  }
  EXPECT_NE(ReadText(log).find(" 7 [NVDEC] matroska,webm:0 File ended prematurely"),
            std::string::npos)
      << ReadText(log);
}

// The encoder library puts an FFmpeg log callback of its own in place when it first opens
// a traced encoder, and the library puts its own in place to describe a source. In either
// order, what FFmpeg says while a source is described and what libx264 says while a job
// encodes reach the log, each under its own tag, and not the host's streams. (The library
// opens an encoder as it starts, before any step: with traces from the start, the encoder
// library's callback comes first; traces turned on later ("v") put it after the library's.)
TEST_F(SourceDescriptionTest, FFmpegMessagesOfBothLibrariesGoToTheLogInEitherOrder) {
  const std::string cut = CutFile();
  const struct {
    std::string steps;
    bool tracedFromTheStart;
    size_t described;  // descriptions made with traces on
    size_t encoders;   // encoders opened with traces on, at the least
  } cases[] = {{"dvtd", false, 1, 1}, {"tdtd", true, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    const std::string log = dir.File(c.steps + ".txt");
    std::vector<std::string> args{cut, c.steps, dir.File("plain.mp4"), dir.File(c.steps + ".mp4")};
    const testing_support::ProgramResult r =
        c.tracedFromTheStart ? RunHost(args, log) : RunHost(args, log, "3");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Occurrences(r.output, "status=0\n"), Occurrences(c.steps, "t")) << r.output;
    EXPECT_EQ(r.output.find("File ended prematurely"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("264 - core"), std::string::npos) << r.output;
    const std::string logged = ReadText(log);
    EXPECT_EQ(Occurrences(logged, " 7 [NVDEC] matroska,webm:0 File ended prematurely"),
              c.described)
        << logged;
    EXPECT_GE(Occurrences(logged, " 7 [NVENC] libx264:0 264 - core"), c.encoders) << logged;
  }
}

}  // namespace
