// The vandrel command at the edges of what it promises: pictures closer together than the
// output's tick, copied sound cut exactly at both ends of the video, the source's default
// sound, the full-range flag in the stream's own header, and the output file's fate when
// something is in the way (a dangling link, a file's mode, a rename that fails, two inputs
// of one name).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "CliFixture.h"
#include "CliProcess.h"
#include "common/PacedFifo.h"
#include "common/TestSupport.h"

namespace {

using cli_test::CliProcess;
using cli_test::CliResult;
using cli_test::RunCli;
using testing_support::PacedFifo;
using testing_support::ProgramResult;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
namespace fs = std::filesystem;

const std::string kCli = VANDREL_CLI;

struct Packet {
  int stream = -1;
  int64_t pts = 0;
  int64_t duration = 0;
};

// The packets of `path` in file order, times in their stream's time base (a duration the
// file does not give is 0).
std::vector<Packet> Packets(const std::string& path) {
  const ProgramResult r = RunProgram({"ffprobe", "-v", "error", "-show_entries",
                                      "packet=stream_index,pts,duration", "-of", "csv=p=0", path});
  std::vector<Packet> packets;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    Packet p;
    char comma = 0;
    std::istringstream fields(line);
    if (!(fields >> p.stream >> comma >> p.pts)) continue;
    if (!(fields >> comma >> p.duration)) p.duration = 0;
    packets.push_back(p);
  }
  return packets;
}

std::vector<Packet> StreamPackets(const std::vector<Packet>& all, int stream) {
  std::vector<Packet> packets;
  std::copy_if(all.begin(), all.end(), std::back_inserter(packets),
               [&](const Packet& p) { return p.stream == stream; });
  std::sort(packets.begin(), packets.end(),
            [](const Packet& a, const Packet& b) { return a.pts < b.pts; });
  return packets;
}

// ffprobe's entries for one stream ("a:0", "v:0"), as "key=value" lines.
std::string StreamEntries(const std::string& path, const std::string& stream,
                          const std::string& entries) {
  return RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                     "stream=" + entries, "-of", "default=nw=1", path})
      .output;
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

class CliEdges : public cli_test::CliFixture {
 protected:
  CliResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return RunCli(args, dir_.path());
  }

  // A clip made under `name` from the lavfi `source` (64x64 test pictures unless given)
  // with these ffmpeg arguments.
  std::string Clip(const std::string& name, const std::vector<std::string>& args,
                   const std::string& source = "testsrc2=size=64x64:rate=25") {
    return LavfiClip(name, source, args);
  }
};

// Pictures 0.5 ms apart (2000 a second, in MP4's 1/16000) into containers that count in
// milliseconds: every picture gets a time of its own, each at least a tick after the one
// before, and none is lost.
TEST_F(CliEdges, PicturesCloserThanTheOutputTickGetTimesOfTheirOwn) {
  constexpr int kPictures = 30;
  const std::string fast = Clip("fast.mp4", {"-frames:v", std::to_string(kPictures), "-c:v",
                                             "mpeg4", "-q:v", "4"},
                                "testsrc2=size=64x64:rate=2000");
  for (const char* name : {"fast.mkv", "fast.flv"}) {
    SCOPED_TRACE(name);
    const CliResult r = Run({"-q", fast, File(name)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<Packet> video = StreamPackets(Packets(File(name)), 0);
    EXPECT_GE(video.size(), static_cast<size_t>(kPictures));
    for (size_t i = 1; i < video.size(); ++i) {
      EXPECT_GE(video[i].pts, video[i - 1].pts + 1) << "picture " << i;
    }
  }
}

// Video from 160 ms to 2080 ms (47 pictures of 40 ms, the last shown once more) over sound
// in packets of 32 ms from 0 to 2400 ms: packet boundaries fall on both ends of the video.
// The packet that ends exactly at the first picture and the one that starts exactly at the
// video's end are not written; the 60 between them are, the first at the first picture's
// time, the last ending with the video.
TEST_F(CliEdges, CopiedAudioStopsExactlyAtBothEndsOfTheVideo) {
  const std::string source = File("aligned.mkv");
  ASSERT_TRUE(RunFfmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=48000:samples_per_frame=1536", "-filter_complex",
       "[0:v]trim=end_frame=47,setpts=PTS+0.16/TB[v];[1:a]atrim=end=2.4[a]", "-map", "[v]",
       "-map", "[a]", "-c:v", "mpeg4", "-q:v", "4", "-c:a", "pcm_s16le", source}));
  const std::vector<Packet> in = StreamPackets(Packets(source), 1);
  ASSERT_FALSE(in.empty());
  ASSERT_EQ(in.front().duration, 32);
  const std::string out = File("aligned-out.mkv");
  const CliResult r = Run({"-q", source, out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Packet> all = Packets(out);
  const std::vector<Packet> video = StreamPackets(all, 0);
  const std::vector<Packet> audio = StreamPackets(all, 1);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  const int64_t videoEnd = video.back().pts + video.back().duration;
  ASSERT_EQ(videoEnd - video.front().pts, 1920);
  EXPECT_EQ(audio.front().pts, video.front().pts);
  EXPECT_EQ(audio.back().pts + audio.back().duration, videoEnd);
  EXPECT_EQ(audio.size(), 60u);
}

// The commentary comes first and the main sound, marked default, second: the output
// carries the main sound (48 kHz stereo, not 22.05 kHz mono), copied or encoded.
TEST_F(CliEdges, FirstAudioIsTheSourcesDefaultStream) {
  const std::string source = File("two.mkv");
  ASSERT_TRUE(RunFfmpeg(
      {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-f", "lavfi", "-i",
       "sine=frequency=300:sample_rate=22050", "-f", "lavfi", "-i",
       "sine=frequency=1000:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-map", "2:a",
       "-t", "1", "-c:v", "mpeg4", "-c:a", "aac", "-ac:a:1", "2", "-disposition:a:0", "0",
       "-disposition:a:1", "default", "-metadata:s:a:0", "title=Commentary", source}));
  ASSERT_EQ(StreamEntries(source, "a:1", "sample_rate,channels"),
            "sample_rate=48000\nchannels=2\n");
  const struct {
    const char* output;
    const char* audio;
    const char* fate;  // what the command says of the main sound
  } cases[] = {{"main.mp4", "auto", "audio 2 (aac, 48000 Hz, stereo): copied"},
               {"main.flv", "aac", "audio 2 (aac, 48000 Hz, stereo): encoded to AAC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const CliResult r = Run({"--audio", c.audio, source, File(c.output)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(c.fate), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("audio 1 (aac, 22050 Hz, mono): not carried over"), std::string::npos)
        << r.err;
    EXPECT_EQ(StreamEntries(File(c.output), "a", "sample_rate,channels"),
              "sample_rate=48000\nchannels=2\n");
  }
}

// A source whose 4:2:0 samples are full range (VP9 says so in its own header, as screen
// recorders and phones' WebM do): the H.264 stream's header says full range too, not
// only the container; a limited-range source stays limited in both. A full-range H.264
// source (a phone's MP4), which FFmpeg decodes into its full-range "JPEG" layout, is
// converted to limited range and says limited in both.
TEST_F(CliEdges, FullRangeReachesTheStreamsOwnHeader) {
  const std::vector<std::string> vp9 = {"-c:v", "libvpx-vp9", "-deadline", "realtime",
                                        "-cpu-used", "8"};
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "ultrafast"};
  const struct {
    const char* name;
    const char* range;
    std::vector<std::string> codec;
    const char* decoded;  // the layout FFmpeg decodes the source into
    bool full;            // what the output says
  } cases[] = {{"full.webm", "pc", vp9, "yuv420p", true},
               {"limited.webm", "tv", vp9, "yuv420p", false},
               {"phone.mp4", "pc", h264, "yuvj420p", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-frames:v", "5", "-pix_fmt", "yuv420p", "-color_range",
                                     c.range};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    const std::string source = Clip(c.name, args);
    ASSERT_EQ(StreamEntries(source, "v:0", "pix_fmt,color_range"),
              "pix_fmt=" + std::string(c.decoded) + "\ncolor_range=" + c.range + "\n");
    const std::string out = File(std::string(c.name) + ".mkv");
    const CliResult r = Run({"-q", source, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(StreamEntries(out, "v:0", "color_range").find(c.full ? "=pc" : "=tv"),
              std::string::npos);
    // The flag as the parameter set carries it, whatever the container says.
    const ProgramResult headers =
        RunProgram({"ffmpeg", "-hide_banner", "-nostdin", "-i", out, "-map", "0:v", "-c", "copy",
                    "-bsf:v", "trace_headers", "-f", "null", "-"});
    const bool full =
        std::regex_search(headers.output, std::regex(R"(video_full_range_flag +1 = 1)"));
    EXPECT_EQ(full, c.full) << headers.output;
  }
}

// With -n a symbolic link at OUTPUT that names nothing is refused as an existing output:
// status 2, and the link stays as it was, still naming nothing.
TEST_F(CliEdges, NoOverwriteRefusesADanglingLinkAndKeepsIt) {
  const std::string clip = Clip("clip.mkv", {"-t", "1", "-c:v", "mpeg4"});
  const std::string link = File("out.mp4");
  fs::create_symlink(File("nowhere.mp4"), link);
  const CliResult r = Run({"-n", clip, link});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), File("nowhere.mp4"));
  EXPECT_FALSE(fs::exists(File("nowhere.mp4")));
  EXPECT_TRUE(Leftovers().empty());
}

// A replaced output keeps its mode bits, whatever the umask would give a new file: 0600
// stays private, 0664 stays group-writable.
TEST_F(CliEdges, ReplacedOutputKeepsItsMode) {
  const std::string clip = Clip("clip.mkv", {"-t", "1", "-c:v", "mpeg4"});
  for (const mode_t mode : {mode_t{0600}, mode_t{0664}}) {
    SCOPED_TRACE(mode);
    const std::string out = File("out" + std::to_string(mode) + ".mp4");
    std::ofstream(out) << "old\n";
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    const CliResult r = Run({"-q", "-y", clip, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GT(fs::file_size(out), 4u);
    EXPECT_EQ(Mode(out) & 07777, mode);
  }
}

// The final rename fails (a folder with a file in it took OUTPUT's name while the job ran):
// the finished temporary file stays, the message names it, and it plays.
TEST_F(CliEdges, FailedRenameKeepsTheFinishedFileAndNamesIt) {
  const std::string clip = Clip("long.ts", {"-t", "8", "-c:v", "mpeg2video", "-q:v", "2"},
                                "testsrc2=size=320x240:rate=25");
  ASSERT_GT(fs::file_size(clip), 512u * 1024) << "the pipe must not hand it all over at once";
  // The input arrives over a minute, unless the pipe ends first: the job lasts until the
  // test lets it end.
  const std::string paced = PacedPipe(clip, 60.0);
  const std::string out = File("out.mkv");
  CliProcess process({kCli, "-q", paced, out}, dir_.path());
  // The command has opened the pipe, which it reads once (ended any earlier, the pipe
  // could leave a late reader waiting for ever).
  const PacedFifo& input = *paced_.back();
  const auto deadline = std::chrono::steady_clock::now() + cli_test::kPatience;
  while ((input.Readers() < 1 || Leftovers().empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(input.Readers(), 1) << process.ErrorSoFar();
  const std::vector<std::string> leftovers = Leftovers();
  ASSERT_EQ(leftovers.size(), 1u) << process.ErrorSoFar();
  const std::string temporary = File(leftovers[0]);
  fs::create_directory(out);
  std::ofstream(out + "/keep") << "in the way\n";
  paced_.clear();  // the input ends: the job finishes with what it read
  const CliResult r = process.Wait();
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find(temporary), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(temporary)) << r.err;
  const ProgramResult decoded =
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", temporary, "-f", "null", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
  EXPECT_TRUE(fs::exists(out + "/keep"));
}

// Two inputs of a batch with the same name but for the folder and extension would both be
// written to one output: refused (status 2) before any job starts or any file is made.
TEST_F(CliEdges, BatchInputsOfOneStemAreRefusedBeforeAnythingStarts) {
  fs::create_directories(File("a"));
  fs::create_directories(File("b"));
  const std::string first = Clip("a/clip.mp4", {"-t", "1", "-c:v", "mpeg4"});
  const std::string second = Clip("b/clip.mkv", {"-t", "1", "-c:v", "mpeg4"});
  const std::string folder = File("converted");
  fs::create_directories(folder);
  const CliResult r = Run({first, second, "-o", folder});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("two inputs would both be written to " + folder + "/clip.mp4"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("[1/2]"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
