// Encoded sound from the sources people have, end to end through the vandrel command: files
// whose sound changes rate, channels or sample format midway, has a hole, a clock that
// jumps, packets missing, or surround and mono channels; each encoded to AAC (--audio aac,
// and --audio auto where the container does not take the codec) into MP4, Matroska and FLV.
// Every source flashes and beeps once a second; the outputs are judged by the flash-and-beep
// sync check (avsync.py) and ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "CliProcess.h"
#include "common/TestSupport.h"

namespace {

using cli_test::CliResult;
using cli_test::RunCli;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScratchDir;

const std::string kCli = VANDREL_CLI;
const std::string kSyncCheck = AVSYNC_SCRIPT;
constexpr double kFrame = 1.0 / 30.0;             // the sources' picture duration
constexpr double kAudioFrame = 1024.0 / 44100.0;  // the longest AAC packet of the outputs
constexpr double kSyncMs = 40.0;
const char* const kOutputs[] = {"mp4", "mkv", "flv"};

// A stretch of the source: `seconds` of flashes and beeps, its sound at `rate` Hz in
// `layout`, encoded with `codec`, its times starting at `start` seconds.
struct Part {
  int seconds;
  int rate;
  const char* layout;
  std::vector<std::string> codec;  // ffmpeg's sound encoder and its options
  double start;
};

struct Row {
  const char* name;
  std::vector<Part> parts;  // more than one: MPEG-TS files joined byte by byte
  const char* muxer;        // the source's container, as ffmpeg names it
  double holeFrom = 0;      // a hole in the sound [from, to) s of the source, without flashes
  double holeTo = 0;
  int dropEvery = 0;        // packets of the sound left out: about one in this many
  double sound = 0;         // seconds of sound the output has
  int rate = 0;             // the output's sound
  const char* layout = "";  // as ffprobe names it
  const char* channels = "";  // what the stream line says of the channels
  // The outputs (bits 1 MP4, 2 Matroska, 4 FLV) that --audio auto encodes into, as they do
  // not take the codec; into the others auto copies, which the copy rows judge.
  int autoEncodes = 0;
  // Copied: where the sound ends, in seconds, when its change cannot be carried on; 0
  // when it is.
  double soundEnds = 0;
};

// gtest names a row by its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<std::string> Aac() { return {"aac"}; }

std::vector<Row> Rows() {
  const std::vector<std::string> ac3{"ac3"}, mp2{"mp2"}, flac{"flac"}, mp3{"libmp3lame"};
  const std::vector<std::string> pcm16{"s302m", "-strict", "-2", "-sample_fmt", "s16"};
  const std::vector<std::string> pcm24{"s302m", "-strict", "-2", "-sample_fmt", "s32"};
  return {
      {"RateAndChannels", {{3, 48000, "stereo", Aac(), 1.3}, {3, 22050, "mono", Aac(), 4.3}},
       "mpegts", 0, 0, 0, 6, 48000, "stereo", "stereo", 0},
      {"StereoToMono", {{3, 48000, "stereo", mp2, 1.3}, {3, 48000, "mono", mp2, 4.3}},
       "mpegts", 0, 0, 0, 6, 48000, "stereo", "stereo", 4},
      {"SurroundToStereo", {{3, 48000, "5.1(side)", ac3, 1.3}, {3, 48000, "stereo", ac3, 4.3}},
       "mpegts", 0, 0, 0, 6, 48000, "5.1", "5.1(side) → 5.1", 4},
      {"SampleFormat", {{3, 48000, "stereo", pcm16, 1.3}, {3, 48000, "stereo", pcm24, 4.3}},
       "mpegts", 0, 0, 0, 6, 48000, "stereo", "stereo", 7},
      {"Hole", {{8, 48000, "stereo", Aac(), 1.3}}, "mpegts", 3, 5, 0, 8, 48000, "stereo",
       "stereo", 0},
      {"JumpForward", {{3, 48000, "stereo", ac3, 1.3}, {3, 48000, "stereo", ac3, 64.3}},
       "mpegts", 0, 0, 0, 6, 48000, "stereo", "stereo", 4},
      {"JumpBack", {{3, 48000, "stereo", ac3, 100}, {3, 48000, "stereo", ac3, 40}}, "mpegts",
       0, 0, 0, 6, 48000, "stereo", "stereo", 4},
      {"MissingPackets", {{6, 48000, "stereo", Aac(), 1.3}}, "matroska", 0, 0, 5, 6, 48000,
       "stereo", "stereo", 0},
      {"Surround", {{3, 48000, "5.1(side)", ac3, 1.3}}, "matroska", 0, 0, 0, 3, 48000, "5.1",
       "5.1(side) → 5.1", 4},
      {"Surround71", {{3, 48000, "7.1", flac, 1.3}}, "matroska", 0, 0, 0, 3, 48000, "7.1", "7.1",
       5},
      {"Mono", {{3, 44100, "mono", mp3, 1.3}}, "matroska", 0, 0, 0, 3, 44100, "mono", "mono", 0},
      {"Quad", {{3, 48000, "quad", flac, 1.3}}, "matroska", 0, 0, 0, 3, 48000, "stereo",
       "quad → stereo", 5},
  };
}

// ffmpeg's arguments for one part: flashes (none in the hole) and beeps half a second into
// each second (so that the sound starts with silence, wherever a container puts its
// start), the hole cut out of the sound with its times kept.
std::vector<std::string> PartArgs(const Row& row, const Part& part) {
  const std::string d = std::to_string(part.seconds);
  std::string flash = "between(mod(T\\,1)\\,0.5\\,0.53)";
  std::string sound =
      "aevalsrc='if(between(mod(t\\,1)\\,0.5\\,0.55)\\,sin(2*PI*1000*t)\\,0)':s=" +
      std::to_string(part.rate) + ":d=" + d + ",aformat=channel_layouts=" +
      part.layout;
  if (row.holeTo > row.holeFrom) {
    const std::string from = std::to_string(row.holeFrom), to = std::to_string(row.holeTo);
    flash += "*(lt(T\\," + from + ")+gte(T\\," + to + "))";
    sound += ",aselect='not(between(t\\," + from + "\\," + to + "))'";
  }
  std::vector<std::string> args{
      "-f", "lavfi", "-i",
      "color=black:s=160x120:r=30:d=" + d + ",format=yuv420p,geq=lum='if(" + flash +
          "\\,235\\,16)':cb=128:cr=128",
      "-f", "lavfi", "-i", sound, "-c:v", "libx264", "-preset", "ultrafast", "-c:a"};
  args.insert(args.end(), part.codec.begin(), part.codec.end());
  args.insert(args.end(), {"-output_ts_offset", std::to_string(part.start), "-f", row.muxer});
  return args;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the row's source in `dir`; its path, "" on failure.
std::string MakeSource(const Row& row, const ScratchDir& dir) {
  std::string joined;
  for (size_t i = 0; i < row.parts.size(); ++i) {
    const std::string part = dir.File("part" + std::to_string(i));
    std::vector<std::string> args = PartArgs(row, row.parts[i]);
    args.push_back(part);
    if (!RunFfmpeg(args)) return "";
    joined += ReadAll(part);
  }
  const std::string source = dir.File(std::string("source.") + row.muxer);
  std::ofstream(source, std::ios::binary) << joined;
  if (row.dropEvery == 0) return source;
  const std::string damaged = dir.File(std::string("damaged.") + row.muxer);
  if (!RunFfmpeg({"-i", source, "-c", "copy", "-bsf:a",
                  "noise=dropamount=" + std::to_string(row.dropEvery), "-f", row.muxer,
                  damaged})) {
    return "";
  }
  return damaged;
}

// The number after `key` in `text`, NaN when `key` is not there.
double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? std::nan("") : std::atof(text.c_str() + at + key.size());
}

// The first and last instants of a stream's packets ("a:0", "v:0"), seconds.
std::pair<double, double> Span(const std::string& file, const std::string& stream) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                             "packet=pts_time,duration_time", "-of", "csv=p=0", file});
  double start = 1e9, end = -1e9;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const double pts = std::atof(line.c_str());
    const size_t comma = line.find(',');
    start = std::min(start, pts);
    const double duration = comma == std::string::npos ? 0 : std::atof(line.c_str() + comma + 1);
    end = std::max(end, pts + duration);
  }
  return {start, end};
}

// "rate layout" of the output's first audio stream, as ffprobe says.
std::string SoundFormat(const std::string& file) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             "stream=sample_rate,channel_layout", "-of", "csv=p=0:s=\\ ", file});
  std::string text = r.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The line the command says of the source's sound (stream 1), "" when none.
std::string SoundLine(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("vandrel: audio 1 (", 0) == 0) return line;
  }
  return "";
}

int Flashes(const Row& row) {
  int flashes = 0;
  for (const Part& part : row.parts) flashes += part.seconds;
  return flashes - static_cast<int>(std::ceil(row.holeTo - row.holeFrom));
}

class EncodedAudioTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    const std::string loader = CLI_LOADER_PATH;  // "" when the run paths suffice
    if (!loader.empty()) setenv("LD_LIBRARY_PATH", loader.c_str(), 1);
  }
  ScratchDir dir;
};

TEST_P(EncodedAudioTest, KeepsItsTimesSpeedAndChannels) {
  const Row& row = GetParam();
  const std::string source = MakeSource(row, dir);
  ASSERT_FALSE(source.empty());
  for (const char* mode : {"aac", "auto"}) {
    for (int container = 0; container < 3; ++container) {
      if (mode == std::string("auto") && !(row.autoEncodes & (1 << container))) continue;
      SCOPED_TRACE(std::string(mode) + " into " + kOutputs[container]);
      const std::string out = dir.File(std::string(mode) + "." + kOutputs[container]);
      const CliResult r = RunCli({kCli, "-y", "--audio", mode, source, out}, dir.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const std::string line = SoundLine(r.err);
      EXPECT_NE(line.find("encoded to AAC 160 kbit/s, " + std::string(row.channels)),
                std::string::npos)
          << line;
      EXPECT_EQ(SoundFormat(out), std::to_string(row.rate) + " " + row.layout);
      const auto sync = RunProgram({"python3", kSyncCheck, out});
      EXPECT_EQ(NumberAfter(sync.output, "flashes="), Flashes(row)) << sync.output;
      EXPECT_LE(NumberAfter(sync.output, "max_offset_ms="), kSyncMs) << sync.output;
      // The sound runs from the first picture for as long as the source's, give or take a
      // picture and the encoder's last packet, which is whole.
      const auto audio = Span(out, "a:0");
      const auto video = Span(out, "v:0");
      EXPECT_NEAR(audio.second - video.first, row.sound, kFrame + kAudioFrame);
      EXPECT_LE(audio.second, video.second + kAudioFrame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, EncodedAudioTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

// Copied sound whose parameters change midway (recordings joined byte by byte): the
// outputs hold one stream at the first part's parameters, which decodes without a
// complaint from the first picture to the last, in sync, one stream and in segments.
std::vector<Row> CopyRows() {
  const std::vector<std::string> ac3{"ac3"}, mp2{"mp2"};
  return {
      {"AacRateWithAJump", {{3, 44100, "mono", Aac(), 1.3}, {3, 22050, "mono", Aac(), 41.3}},
       "mpegts", 0, 0, 0, 6, 44100, "mono", "mono", 0},
      {"AacRateAndChannels", {{3, 48000, "stereo", Aac(), 1.3}, {3, 22050, "mono", Aac(), 4.3}},
       "mpegts", 0, 0, 0, 6, 48000, "stereo", "stereo", 0},
      // FFmpeg's encoder makes AAC-LC only: the stream ends at the change, saying so.
      {"AacMainRate",
       {{3, 44100, "mono", {"aac", "-profile:a", "aac_main"}, 1.3},
        {3, 22050, "mono", {"aac", "-profile:a", "aac_main"}, 4.3}},
       "mpegts", 0, 0, 0, 6, 44100, "mono", "mono", 0, 3},
      // Told by the frames' headers.
      {"Mp2Rate", {{3, 48000, "stereo", mp2, 1.3}, {3, 44100, "stereo", mp2, 4.3}}, "mpegts", 0,
       0, 0, 6, 48000, "stereo", "stereo", 0},
      // Told by the demuxer.
      {"Ac3Rate", {{3, 48000, "stereo", ac3, 1.3}, {3, 44100, "stereo", ac3, 4.3}}, "mpegts", 0,
       0, 0, 6, 48000, "stereo", "stereo", 0},
  };
}

class CopiedAudioTest : public EncodedAudioTest {};

TEST_P(CopiedAudioTest, DecodesWholeAtItsFirstParameters) {
  const Row& row = GetParam();
  const std::string source = MakeSource(row, dir);
  ASSERT_FALSE(source.empty());
  for (const char* parallel : {"off", "3"}) {
    for (const char* container : {"mp4", "mkv"}) {
      SCOPED_TRACE(std::string("--parallel ") + parallel + " into " + container);
      const std::string out = dir.File(std::string("copy") + parallel + "." + container);
      const CliResult r = RunCli({kCli, "-y", "-v", "--parallel", parallel, source, out}, dir.path());
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(SoundLine(r.err).find("copied"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Parallel: ") != std::string::npos, parallel != std::string("off"));
      const bool ends = row.soundEnds > 0;
      const std::string codec = row.parts[0].codec[0];
      EXPECT_NE(r.err.find(ends ? "cannot be encoded on in " + codec + " as the stream began"
                                : "from there its sound is encoded in " + codec),
                std::string::npos)
          << r.err;
      const auto decoded = RunProgram({"ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"});
      EXPECT_EQ(decoded.exitCode, 0);
      EXPECT_EQ(decoded.output, "");
      EXPECT_EQ(SoundFormat(out), std::to_string(row.rate) + " " + row.layout);
      if (!ends) {
        const auto sync = RunProgram({"python3", kSyncCheck, out});
        EXPECT_EQ(NumberAfter(sync.output, "flashes="), Flashes(row)) << sync.output;
        EXPECT_LE(NumberAfter(sync.output, "max_offset_ms="), kSyncMs) << sync.output;
      }
      // Nothing lost: the sound runs from the first picture to the last (or the change).
      const auto audio = Span(out, "a:0");
      const auto video = Span(out, "v:0");
      EXPECT_NEAR(audio.second - video.first, ends ? row.soundEnds : row.sound,
                  kFrame + kAudioFrame);
      EXPECT_LE(audio.second, video.second + kAudioFrame);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, CopiedAudioTest, ::testing::ValuesIn(CopyRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
