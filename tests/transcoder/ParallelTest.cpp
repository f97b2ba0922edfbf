// One source transcoded by parallel segment workers (option "parallel") against the same
// source in one stream, end to end with the real encoder library: sources with B pictures
// and a fixed GOP, variable frame rate, a clock jump and sound that starts late. The
// outputs must hold the same pictures at the same times to the tick, decode times
// increasing across the joins, the same sound, and decode without a complaint; a stopped
// job leaves a playable prefix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "binding/NvEncApi.h"
#include "common/TestSupport.h"
#include "transcoder/ClipSupport.h"
#ifdef VANDREL_AVSYNC
#include "transcoder/FlashAndBeep.h"
#endif
#include "transcoder/ParallelJob.h"
#include "transcoder/Vandrel.h"

using clip_support::ToUtf16;
using testing_support::LogCapture;
using testing_support::NonEmptyLines;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

namespace {

[[maybe_unused]] const auto kLinkedEncoder = &NVGetHWEncodeCaps;

struct Source {
  const char* name;
  const char* file;
  std::vector<std::string> make;  // ffmpeg's arguments after -y -v error, without the file
  int32_t idrPeriod;              // the params' fixed GOP; 0: the encoder's dynamic one
};

void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

// The rules "auto" and the planner follow.
TEST(ParallelRuleTest, WorkersAndSegmentLengths) {
  constexpr int32_t kVeryfast = NV_PRESET_VERYFAST;
  EXPECT_EQ(AutoWorkers(15, 1080, kVeryfast, 60.0, false), 3);  // 4 CPUs per encoder at 1080
  EXPECT_EQ(AutoWorkers(15, 2160, kVeryfast, 60.0, false), 3);  // 4 at 2160 lines too
  EXPECT_EQ(AutoWorkers(7, 2160, kVeryfast, 60.0, false), 0);   // one worker: one stream
  EXPECT_EQ(AutoWorkers(15, 576, kVeryfast, 60.0, false), 5);   // 3 each up to 576 lines
  EXPECT_EQ(AutoWorkers(64, 480, kVeryfast, 60.0, false), 15);  // 21 by the CPUs, 15 by length
  EXPECT_EQ(AutoWorkers(2, 480, kVeryfast, 600.0, false), 0);   // one worker: one stream
  EXPECT_EQ(AutoWorkers(64, 1080, kVeryfast, 7.9, false), 0);   // under 2 segments of 2 s each
  // A slower preset keeps more CPUs busy in one encoder: fewer workers.
  EXPECT_EQ(AutoWorkers(15, 1080, NV_PRESET_MEDIUM, 60.0, false), 2);
  EXPECT_EQ(AutoWorkers(15, 2160, NV_PRESET_MEDIUM, 60.0, false), 0);  // 8 each at 2160
  EXPECT_EQ(AutoWorkers(15, 1080, NV_PRESET_VERYSLOW, 60.0, false), 0);
  EXPECT_LE(CpusPerEncoder(1080, NV_PRESET_ULTRAFAST), CpusPerEncoder(1080, kVeryfast));
  for (const int32_t height : {480, 1080, 2160}) {
    for (int32_t preset = NV_PRESET_ULTRAFAST; preset < NV_PRESET_VERYSLOW; ++preset) {
      EXPECT_LE(CpusPerEncoder(height, preset), CpusPerEncoder(height, preset + 1));
    }
  }
  // On an adapter, no more workers than its encoder sessions.
  EXPECT_EQ(AutoWorkers(64, 480, kVeryfast, 60.0, true), kNvencSessions);
  EXPECT_EQ(AutoWorkers(6, 480, kVeryfast, 60.0, true), 2);
}

// Segments shorten towards the end in equal steps, two per worker, so that workers of one
// speed end together and a slower one leaves the short ones to the others; none below 2 s.
TEST(ParallelRuleTest, SegmentsShortenTowardsTheEnd) {
  const struct {
    double seconds;
    int32_t workers;
    size_t count;
    double first;
    double last;
  } cases[] = {
      {60.0, 3, 6, 15.0, 5.0},        // 15, 13, 11, 9, 7, 5
      {60.0, 6, 12, 7.5, 2.5},
      {20.0, 3, 6, 14.0 / 3, 2.0},    // less steep: the last one 2 s
      {8.0, 3, 4, 2.0, 2.0},          // fewer, none below 2 s
      {5.0, 2, 2, 3.0, 2.0},
      {3.0, 2, 1, 3.0, 3.0},
      {1.5, 2, 1, 1.5, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s on " << c.workers << " workers");
    const std::vector<double> lengths = SegmentLengths(c.seconds, c.workers);
    ASSERT_EQ(lengths.size(), c.count);
    EXPECT_NEAR(lengths.front(), c.first, 1e-9);
    EXPECT_NEAR(lengths.back(), c.last, 1e-9);
    double sum = lengths.front();
    for (size_t k = 1; k < lengths.size(); ++k) {
      EXPECT_NEAR(lengths[k - 1] - lengths[k], (c.first - c.last) / (c.count - 1), 1e-9) << k;
      sum += lengths[k];
    }
    EXPECT_NEAR(sum, c.seconds, 1e-9);
  }
}

// The job's CPUs are divided among its workers, never given to each.
TEST(ParallelRuleTest, WorkersShareTheJobsCpus) {
  EXPECT_EQ(SegmentCpus(8, 2), 4);
  EXPECT_EQ(SegmentCpus(15, 4), 4);  // what the largest of the workers' slices holds
  EXPECT_EQ(SegmentCpus(2, 3), 1);   // at least one each
}

TranscoderParams ParamsFor(const Source& source) {
  TranscoderParams p{};
  CVandrel defaults;
  defaults.GetDefaultParams(&p);
  p.container = 0;
  p.width = 192;
  p.height = 128;
  p.deinterlace = 0;  // the comb detector takes testsrc2's fine moving lines for combs
  p.bFrames = 3;
  p.idrPeriod = source.idrPeriod;
  p.dynamicGop = source.idrPeriod > 0 ? 0 : 1;
  return p;
}

// Transcodes with option parallel at `parallel` and the sound as `audio` says; true when
// the job ran in segments and joined them, without falling back to one stream (its log
// says so). `why`, when given, gets the log's line on why it ran as one stream.
// `chapters`: option chapters, the source's copied.
bool Transcode(const TranscoderParams& params, const std::string& input,
               const std::string& output, const char* parallel, const char* audio = "copy",
               std::string* why = nullptr, bool chapters = false) {
  const LogCapture log(6);
  CVandrel vandrel;
  IVandrelExtension& x = vandrel.Extension();
  EXPECT_EQ(x.SetOptionString("parallel", parallel), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionString("audio", audio), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionBool("chapters", chapters), VANDREL_EXT_OK);
  EXPECT_EQ(x.SetOptionBool("picture.exact_size", true), VANDREL_EXT_OK);
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  EXPECT_EQ(vandrel.Transcode(), 0);
  EXPECT_EQ(vandrel.GetStatus(), 0);
  const auto oneStream = log.Matching("One stream");
  if (why != nullptr && !oneStream.empty()) *why = oneStream.front().text;
  return log.Contains("Parallel: ") && oneStream.empty();
}

bool Transcode(const Source& source, const std::string& input, const std::string& output,
               const char* parallel) {
  return Transcode(ParamsFor(source), input, output, parallel);
}

struct Packet {
  int64_t pts;
  int64_t dts;
  bool key;
};

// The packets of stream `select` ("v" or "a"), in decode order.
std::vector<Packet> Packets(const std::string& file, const char* select) {
  const std::string text = RunProgram({"ffprobe", "-v", "error", "-select_streams", select,
                                       "-show_entries", "packet=pts,dts,flags", "-of", "csv=p=0",
                                       file}).output;
  std::vector<Packet> packets;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Packet p{};
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%ld,%ld,%7s", &p.pts, &p.dts, flags) < 2) continue;
    p.key = flags[0] == 'K';
    packets.push_back(p);
  }
  return packets;
}

std::vector<int64_t> ShownTimes(const std::vector<Packet>& packets) {
  std::vector<int64_t> times;
  for (const Packet& p : packets) times.push_back(p.pts);
  std::sort(times.begin(), times.end());
  return times;
}

// Success when every packet's decode time is above the one before it, else the first
// packet where it is not.
testing::AssertionResult DecodeTimesIncrease(const std::vector<Packet>& packets) {
  for (size_t i = 1; i < packets.size(); ++i) {
    if (packets[i - 1].dts >= packets[i].dts) {
      return testing::AssertionFailure() << "decode times at packet " << i << ": "
                                         << packets[i - 1].dts << " then " << packets[i].dts;
    }
  }
  return testing::AssertionSuccess();
}

// What ffmpeg complains of while it decodes the whole file; empty when nothing.
std::string DecodeComplaints(const std::string& file) {
  return RunProgram({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}).output;
}

// PSNR-Y of `file` against `source` scaled to `size` ("W:H").
double PsnrY(const std::string& file, const std::string& source,
             const std::string& size = "192:128") {
  const std::string text = RunProgram({"ffmpeg", "-i", file, "-i", source, "-lavfi",
                                       "[1:v]scale=" + size + ":flags=bicubic[r];[0:v][r]psnr",
                                       "-f", "null", "-"}).output;
  const size_t at = text.find("PSNR y:");
  return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + 7);
}

const Source kSources[] = {
    {"BPicturesFixedGop", "gop.mp4",
     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000", "-t", "8", "-c:v", "libx264", "-g", "30", "-bf",
      "3", "-c:a", "aac", "-shortest"},
     30},
    // Steps of 33 and 43 ms in turn, kept as they are.
    {"VariableRate", "vfr.mkv",
     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "8", "-vf",
      "settb=1/1000,setpts=N*38+if(mod(N\\,2)\\,5\\,0)", "-vsync", "passthrough", "-c:v",
      "libx264", "-g", "24", "-bf", "2"},
     0},
    // 20 s ahead after four seconds: one stream's clock takes it as one nominal frame.
    {"ClockJump", "jump.ts",
     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "8", "-vf",
      "setpts=PTS+if(gte(N\\,100)\\,20/TB\\,0)", "-vsync", "passthrough", "-c:v", "libx264",
      "-g", "25", "-bf", "2"},
     0},
    // Sound from 10 s on only, beyond what FFmpeg's first look at a TS reads: the join
    // that carries it must look as far as one stream does, or it has no sound to carry.
    {"LateSoundTs", "late.ts",
     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=48000", "-t", "12", "-filter_complex",
      "[1:a]atrim=start=10,asetpts=PTS-STARTPTS+10/TB[a]", "-map", "0:v", "-map", "[a]",
      "-c:v", "libx264", "-g", "30", "-c:a", "aac", "-f", "mpegts"},
     0},
};

// Makes `source`'s file in `dir`: its path, or empty when ffmpeg failed.
std::string MakeSource(const ScratchDir& dir, const Source& source) {
  const std::string input = dir.File(source.file);
  std::vector<std::string> make = source.make;
  make.push_back(input);
  return RunFfmpeg(make) ? input : std::string();
}

class ParallelTest : public testing::TestWithParam<Source> {};

TEST_P(ParallelTest, JoinsAsOneStreamDoes) {
  const Source& source = GetParam();
  const ScratchDir dir;
  const std::string input = MakeSource(dir, source);
  ASSERT_FALSE(input.empty());
  const std::string one = dir.File("one.mp4");
  const std::string parallel = dir.File("parallel.mp4");
  ASSERT_FALSE(Transcode(source, input, one, "off"));
  ASSERT_TRUE(Transcode(source, input, parallel, "3")) << "the job ran as one stream";

  const std::vector<Packet> oneVideo = Packets(one, "v");
  const std::vector<Packet> video = Packets(parallel, "v");
  ASSERT_GT(oneVideo.size(), 100u);
  EXPECT_EQ(ShownTimes(video), ShownTimes(oneVideo));
  ASSERT_TRUE(DecodeTimesIncrease(video));
  for (size_t i = 0; i < video.size(); ++i) {
    ASSERT_LE(video[i].dts, video[i].pts) << "packet " << i;
  }
  if (source.idrPeriod > 0) {
    for (size_t i = 0; i < video.size(); ++i) {
      EXPECT_EQ(video[i].key, oneVideo[i].key) << "key picture at packet " << i;
    }
  }
  EXPECT_EQ(DecodeComplaints(parallel), "");
  const double psnr = PsnrY(parallel, input);
  EXPECT_NEAR(psnr, PsnrY(one, input), 0.5);
  EXPECT_GT(psnr, 30.0);
  const std::vector<Packet> oneSound = Packets(one, "a");
  const std::vector<Packet> sound = Packets(parallel, "a");
  EXPECT_EQ(oneSound.empty(), Packets(input, "a").empty()) << "one stream's sound";
  EXPECT_EQ(ShownTimes(sound), ShownTimes(oneSound));
}

INSTANTIATE_TEST_SUITE_P(Sources, ParallelTest, testing::ValuesIn(kSources),
                         [](const testing::TestParamInfo<Source>& info) {
                           return std::string(info.param.name);
                         });

// What ffmpeg's metadata filter prints for `key` on each picture as `argv` runs, in order.
std::vector<std::string> PictureMetadata(const std::vector<std::string>& argv,
                                         const std::string& key) {
  const std::string text = RunProgram(argv).output;
  const std::string marker = key + "=";
  std::vector<std::string> values;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const size_t from = at + marker.size();
    values.push_back(text.substr(from, text.find_first_of("\r\n", from) - from));
  }
  return values;
}

// ffmpeg's idet on every picture of `file`, in display order: true where its
// single-picture test finds two fields of different moments woven (top or bottom first).
std::vector<bool> IdetCombed(const std::string& file) {
  const std::string key = "lavfi.idet.single.current_frame";
  std::vector<bool> combed;
  for (const std::string& verdict :
       PictureMetadata({"ffmpeg", "-hide_banner", "-i", file, "-vf",
                        "idet,metadata=print:key=" + key, "-f", "null", "-"}, key)) {
    combed.push_back(verdict == "tff" || verdict == "bff");
  }
  return combed;
}

// PSNR-Y of each picture of `file` against the same picture of `other`, in display order.
std::vector<double> PicturePsnrY(const std::string& file, const std::string& other) {
  const std::string key = "lavfi.psnr.psnr.y";
  std::vector<double> psnr;
  for (const std::string& value :
       PictureMetadata({"ffmpeg", "-hide_banner", "-i", file, "-i", other, "-lavfi",
                        "[0:v][1:v]psnr,metadata=print:key=" + key, "-f", "null", "-"}, key)) {
    psnr.push_back(value == "inf" ? 1000.0 : std::atof(value.c_str()));
  }
  return psnr;
}

// Horizontal motion in every picture: woven into frames, every one of them combs.
constexpr char kPanning[] = "testsrc2=size=320x240:rate=50,scroll=horizontal=0.01";

TranscoderParams DeinterlacingParams() {
  TranscoderParams p = ParamsFor(Source{"", "", {}, 0});
  p.width = 320;
  p.height = 240;
  p.deinterlace = 1;
  return p;
}

// An interlaced TS (25 pictures a second, fields top first, a key picture a second) in
// three segments of 2 s: each segment's encoder is led in by the pictures before its cut,
// so the pictures at and around every join are deinterlaced as one stream deinterlaces
// them (which leaves only its very first picture combed), at one stream's times and
// quality.
TEST(ParallelInterlacedTest, DeinterlacedAtEveryJoinAsInOneStream) {
  const ScratchDir dir;
  const std::string input = dir.File("interlaced.ts");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", kPanning, "-t", "6", "-vf",
                         "tinterlace=interleave_top,fieldorder=tff", "-c:v", "libx264", "-flags",
                         "+ilme+ildct", "-x264opts", "tff=1", "-g", "25", input}));
  const TranscoderParams params = DeinterlacingParams();
  const std::string one = dir.File("one.mp4");
  const std::string parallel = dir.File("parallel.mp4");
  ASSERT_FALSE(Transcode(params, input, one, "off"));
  ASSERT_TRUE(Transcode(params, input, parallel, "3")) << "the job ran as one stream";

  const std::vector<int64_t> times = ShownTimes(Packets(parallel, "v"));
  ASSERT_GE(times.size(), 150u);
  EXPECT_EQ(times, ShownTimes(Packets(one, "v")));
  EXPECT_EQ(DecodeComplaints(parallel), "");
  EXPECT_NEAR(PsnrY(parallel, input, "320:240"), PsnrY(one, input, "320:240"), 0.05);
  const std::vector<bool> oneCombed = IdetCombed(one);
  const std::vector<bool> combed = IdetCombed(parallel);
  ASSERT_EQ(combed.size(), times.size());
  ASSERT_EQ(oneCombed.size(), times.size());
  EXPECT_LE(std::count(oneCombed.begin(), oneCombed.end(), true), 3);
  for (size_t i = 0; i < combed.size(); ++i) {
    EXPECT_TRUE(!combed[i] || oneCombed[i]) << "picture " << i << " is combed";
  }
}

// A progressive source with fine moving detail, deinterlacing asked for, in segments: the
// comb detector meets each segment's first picture (after the pictures before it, where
// the stream does not say it is progressive: MPEG-4 in AVI) and finds it progressive, as
// everywhere else, so every picture reaches the encoder untouched: the output is the one
// without deinterlacing, picture for picture (within what the encoder itself varies from
// run to run, far above what a deinterlaced picture keeps).
TEST(ParallelInterlacedTest, ProgressiveSourceIsLeftAloneAtTheJoins) {
  const ScratchDir dir;
  const struct {
    const char* file;
    std::vector<std::string> codec;
  } sources[] = {{"said.ts", {"-c:v", "libx264"}}, {"unsaid.avi", {"-c:v", "mpeg4", "-q:v", "2"}}};
  for (const auto& source : sources) {
    const std::string input = dir.File(source.file);
    std::vector<std::string> make{"-f", "lavfi", "-i", kPanning, "-t", "6", "-r", "25", "-g", "25"};
    make.insert(make.end(), source.codec.begin(), source.codec.end());
    make.push_back(input);
    ASSERT_TRUE(RunFfmpeg(make));
    TranscoderParams params = DeinterlacingParams();
    const std::string deinterlaced = dir.File("deinterlaced.mp4");
    const std::string plain = dir.File("plain.mp4");
    ASSERT_TRUE(Transcode(params, input, deinterlaced, "3")) << source.file;
    params.deinterlace = 0;
    ASSERT_TRUE(Transcode(params, input, plain, "3")) << source.file;
    // Each output against the source: the two encodes are not bit-equal (a segment's
    // encoder threads follow its worker's CPU share), but a progressive picture that went
    // through the deinterlacer loses far more than that.
    const std::vector<double> kept = PicturePsnrY(deinterlaced, input);
    const std::vector<double> base = PicturePsnrY(plain, input);
    ASSERT_GE(kept.size(), 150u);
    ASSERT_EQ(kept.size(), base.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_GT(kept[i], base[i] - 1.0) << source.file << ": picture " << i;
    }
  }
}

// A source stored on its side and shown upright by its display matrix: MP4 keeps the
// matrix, Matroska gets turned pictures, in segments as in one stream.
TEST(ParallelTurnTest, ATurnedSourceIsShownAsInOneStream) {
  const ScratchDir dir;
  const std::string stored = dir.File("stored.mp4");
  const std::string input = dir.File("turned.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "8",
                         "-c:v", "libx264", "-g", "30", stored}));
  ASSERT_TRUE(RunFfmpeg({"-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", input}));
  for (const int32_t container : {0, 1}) {
    const char* const ext = container == 0 ? ".mp4" : ".mkv";
    std::string shown[2];
    for (const char* parallel : {"off", "3"}) {
      const LogCapture log(6);
      CVandrel vandrel;
      ASSERT_EQ(vandrel.Extension().SetOptionString("parallel", parallel), VANDREL_EXT_OK);
      TranscoderParams params = ParamsFor(kSources[0]);
      params.container = container;
      params.width = 320;
      params.height = 240;
      vandrel.SetParams(&params);
      const std::string output = dir.File(std::string(parallel) + ext);
      vandrel.SetInputFile(ToUtf16(input).c_str());
      vandrel.SetOutputFile(ToUtf16(output).c_str());
      ASSERT_EQ(vandrel.Transcode(), 0);
      const bool segmented = std::string(parallel) != "off";
      ASSERT_EQ(log.Contains("Parallel: ") && !log.Contains("One stream"), segmented);
      shown[segmented ? 1 : 0] =
          RunProgram({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                      "stream=width,height:stream_side_data=rotation", "-of", "csv=p=0",
                      output}).output;
    }
    EXPECT_NE(shown[0].find(container == 0 ? "320,240,90" : "240,320"), std::string::npos)
        << shown[0];
    EXPECT_EQ(shown[1], shown[0]) << ext;
  }
}

// A job of `workers` workers over `seconds` of testsrc2 at 320x240 (a key picture a
// second) into `output`, after the same source was transcoded as one stream into `one`.
ParallelRequest RequestBesideOneStream(const ScratchDir& dir, int seconds, int32_t workers,
                                       const std::string& output, const std::string& one) {
  const Source& source = kSources[0];
  const std::string input = dir.File("long.mp4");
  EXPECT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t",
                         std::to_string(seconds), "-c:v", "libx264", "-g", "30", input}));
  EXPECT_FALSE(Transcode(source, input, one, "off"));
  ParallelRequest request;
  request.input = input;
  request.output = dir.File(output);
  request.params = ParamsFor(source);
  request.settings.exactSize = true;
  request.workers = workers;
  return request;
}

// The output grows while workers still run: the last segment's worker waits before it
// begins until the segments before it are in the output (or 60 s have passed, which only
// an output written at the end lets happen); the output is then whole all the same.
TEST(ParallelStitchTest, WritesSegmentsWhileOthersRun) {
  const ScratchDir dir;
  const std::string one = dir.File("one.mp4");
  ParallelRequest request = RequestBesideOneStream(dir, 8, 2, "stitched.mp4", one);
  ASSERT_FALSE(testing::Test::HasFailure()) << "no source, or its one stream failed";
  std::atomic<bool> grown{false};
  std::atomic<size_t> last{0};
  request.progress = [](double) {};
  request.segmentStarting = [&](size_t k) {
    if (k == 0) return;
    // Segments are taken in order: the highest seen so far may be the last.
    last = std::max(last.load(), k);
    if (k < 3) return;
    for (int i = 0; i < 600 && !grown; ++i) {
      std::error_code error;
      grown = std::filesystem::file_size(request.output, error) > 0 && !error;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  CParallelJob job(request);
  const ParallelResult result = job.Run();
  ASSERT_EQ(result.outcome, ParallelOutcome::kDone) << result.message;
  ASSERT_GE(last.load(), 3u) << "fewer than four segments: nothing to hold";
  EXPECT_TRUE(grown) << "the output was empty while the last segment waited";
  EXPECT_EQ(ShownTimes(Packets(request.output, "v")), ShownTimes(Packets(one, "v")));
  EXPECT_EQ(DecodeComplaints(request.output), "");
}

// A job stopped at once keeps what its workers finished: the source from its start, every
// picture at one stream's time.
TEST(ParallelStopTest, LeavesAPlayablePrefix) {
  const ScratchDir dir;
  const std::string one = dir.File("one.mp4");
  ParallelRequest request = RequestBesideOneStream(dir, 20, 3, "stopped.mp4", one);
  ASSERT_FALSE(testing::Test::HasFailure()) << "no source, or its one stream failed";
  request.stopRequested = [] { return true; };
  CParallelJob job(request);
  const ParallelResult result = job.Run();
  ASSERT_EQ(result.outcome, ParallelOutcome::kStopped) << result.message;
  // Stopped before the first segment held a picture: nothing is written, as a stop before
  // one stream's output is open leaves nothing.
  if (!clip_support::FileExists(request.output)) return;
  const std::vector<int64_t> times = ShownTimes(Packets(request.output, "v"));
  std::vector<int64_t> expected = ShownTimes(Packets(one, "v"));
  ASSERT_GE(times.size(), 1u);
  // All of it when the workers were done before the stop was seen.
  ASSERT_LE(times.size(), expected.size());
  expected.resize(times.size());
  EXPECT_EQ(times, expected);
  EXPECT_EQ(DecodeComplaints(request.output), "");
}

// A stop that comes as a worker takes a segment ends that segment's job before it begins,
// rather than letting it run to its end: the second segment's worker waits, before it
// begins, until the job has seen the host's stop (the progress sampled after the stop
// request was answered), and its encoder must then never start.
TEST(ParallelStopTest, ASegmentTakenAsTheJobStopsDoesNotRun) {
  const ScratchDir dir;
  const std::string one = dir.File("one.mp4");
  ParallelRequest request = RequestBesideOneStream(dir, 8, 2, "stopped.mp4", one);
  ASSERT_FALSE(testing::Test::HasFailure()) << "no source, or its one stream failed";
  std::atomic<bool> stopNow{false}, stopAnswered{false}, stopSeen{false};
  request.stopRequested = [&] {
    const bool stop = stopNow.load();
    if (stop) stopAnswered = true;
    return stop;
  };
  request.progress = [&](double) {
    if (stopAnswered) stopSeen = true;  // sampled after the stop was taken
  };
  request.segmentStarting = [&](size_t k) {
    if (k != 1) return;
    stopNow = true;
    for (int i = 0; i < 1200 && !stopSeen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  const LogCapture log(6);
  CParallelJob job(request);
  const ParallelResult result = job.Run();
  ASSERT_TRUE(stopSeen) << "the job never took the stop";
  EXPECT_EQ(result.outcome, ParallelOutcome::kStopped) << result.message;
  for (const auto& line : log.Matching("Encoding into ")) {
    EXPECT_EQ(line.text.find("/1.mp4 begins"), std::string::npos) << line.text;
  }
}

// Reads the FIFO `fd` (opened without waiting) into `into` until it holds `limit` bytes or
// its writer closed it; false when nothing came for two minutes, or once `over` (the
// writer's job has ended) while nothing came.
bool ReadFifo(int fd, size_t limit, const std::atomic<bool>& over, std::string* into) {
  char buffer[1 << 16];
  for (int idle = 0; into->size() < limit;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) == 0) {
      if (++idle > 120 || over) return false;
      continue;
    }
    idle = 0;
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - into->size()));
    if (got == 0) return true;  // the writer closed it (poll waits until one opened it)
    if (got < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (got > 0) into->append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// The first segment reaches the output while it is encoded. The output is a FIFO that the
// test reads: once it has read the first 64 KiB it reads no more for a while, so the join
// waits to write, and the first segment (about 4 MB of noise, three times what the pipes
// and buffers between its encoder and the test hold) cannot end. Meanwhile the second
// segment's worker waits before it begins, so the first one's worker is the only one that
// can begin the third segment: it has not, when the first bytes came. The output is then
// read to its end: whole as one stream's, or, stopped right then, a playable prefix of it.
class ParallelStreamTest : public testing::TestWithParam<bool> {};

TEST_P(ParallelStreamTest, TheFirstSegmentReachesTheOutputWhileItIsEncoded) {
  const bool stop = GetParam();
  const ScratchDir dir;
  const std::string input = dir.File("noisy.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-vf",
                         "noise=alls=80:allf=t", "-t", "12", "-c:v", "libx264", "-g", "30",
                         "-sc_threshold", "0", "-crf", "18", input}));
  TranscoderParams params = ParamsFor(kSources[0]);
  params.container = 2;  // FLV: written as it comes, into a FIFO too
  params.width = 320;
  params.height = 240;
  params.peakBitrate = 40000000;
  const std::string one = dir.File("one.flv");
  ASSERT_FALSE(Transcode(params, input, one, "off", "none"));
  ParallelRequest request;
  request.input = input;
  request.output = dir.File("streamed.flv");
  request.params = params;
  request.settings.exactSize = true;
  request.settings.quality = 8;  // about 4 MB a segment: far more than the pipes hold
  request.workers = 2;
  ASSERT_EQ(mkfifo(request.output.c_str(), 0600), 0);
  std::atomic<bool> release{false};
  std::atomic<bool> thirdBegan{false};
  std::atomic<bool> stopNow{false};
  request.stopRequested = [&] { return stopNow.load(); };
  request.segmentStarting = [&](size_t k) {
    if (k >= 2) thirdBegan = true;
    for (int i = 0; k == 1 && i < 1200 && !release; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  const int fd = open(request.output.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ParallelResult result;
  std::atomic<bool> over{false};
  std::thread job([&] {
    result = CParallelJob(request).Run();
    over = true;
  });
  std::string bytes;
  const bool first = ReadFifo(fd, 64 << 10, over, &bytes);
  const bool stillFirst = !thirdBegan.load();
  stopNow = stop;
  release = true;
  const bool rest = ReadFifo(fd, std::string::npos, over, &bytes);
  close(fd);
  job.join();
  ASSERT_TRUE(first && rest) << "the output stayed silent: " << result.message;
  EXPECT_TRUE(stillFirst) << "nothing reached the output before its first segment was done";
  const std::string prefix = dir.File("first.flv");
  ASSERT_TRUE(WriteFile(prefix, bytes.substr(0, 64 << 10)));
  EXPECT_GE(Packets(prefix, "v").size(), 1u) << "the first bytes held no picture";
  const std::string written = dir.File("written.flv");
  ASSERT_TRUE(WriteFile(written, bytes));
  ASSERT_EQ(result.outcome, stop ? ParallelOutcome::kStopped : ParallelOutcome::kDone)
      << result.message;
  const std::vector<int64_t> times = ShownTimes(Packets(written, "v"));
  std::vector<int64_t> expected = ShownTimes(Packets(one, "v"));
  ASSERT_GE(times.size(), 1u);
  ASSERT_LE(times.size(), expected.size());
  if (!stop) {
    EXPECT_EQ(times.size(), expected.size());
  }
  expected.resize(times.size());
  EXPECT_EQ(times, expected);
  EXPECT_EQ(DecodeComplaints(written), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, ParallelStreamTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StoppedThen" : "ToTheEnd");
                         });

// On an adapter each worker holds an encoder session: a job asking for more workers than
// the sessions an adapter allows runs as many as it allows, and says so.
TEST(ParallelSessionsTest, HardwarePathRunsNoMoreWorkersThanSessions) {
  const ScratchDir dir;
  const std::string input = MakeSource(dir, kSources[0]);
  ASSERT_FALSE(input.empty());
  const LogCapture log(6);
  ParallelRequest request;
  request.input = input;
  request.output = dir.File("out.mp4");
  request.params = ParamsFor(kSources[0]);
  request.settings.exactSize = true;
  request.workers = kNvencSessions + 2;
  request.hardware = true;  // the libx264 path stands in: only the count is looked at
  CParallelJob job(request);
  ASSERT_EQ(job.Run().outcome, ParallelOutcome::kDone);
  EXPECT_TRUE(log.Contains("Parallel: " + std::to_string(kNvencSessions) +
                           " workers, the encoder sessions an adapter allows, not " +
                           std::to_string(kNvencSessions + 2)));
  bool ran = false;
  for (const auto& line : log.Matching("Parallel: ")) {
    ran |= line.text.find(" segments on " + std::to_string(kNvencSessions) + " workers") !=
           std::string::npos;
  }
  EXPECT_TRUE(ran) << "the job did not run on " << kNvencSessions << " workers";
}

// The plan a job runs: segments that shorten towards the end, taken in order. 12 s at 25
// pictures per second with a key picture every second, on 2 workers: 4, 3.3, 2.7 and 2 s,
// moved to the nearest key pictures; with the dynamic GOP at any of them, with a period
// the host fixed only at multiples of it.
TEST(ParallelPlanTest, SegmentsShortenTowardsTheEndAndAreTakenInOrder) {
  const ScratchDir dir;
  const std::string input = dir.File("twelve.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x128:rate=25", "-t", "12",
                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", input}));
  const struct {
    const char* name;
    int32_t idrPeriod;  // 0: the dynamic GOP
    std::vector<int64_t> pictures;
  } cases[] = {
      {"dynamic GOP", 0, {100, 75, 75, 50}},     // 183.3 pictures in: 175
      {"period of 50", 50, {100, 100, 50, 50}},  // 183.3: 200
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogCapture log(6);
    ParallelRequest request;
    request.input = input;
    request.output = dir.File("out.mp4");
    request.params = ParamsFor(Source{"", "", {}, c.idrPeriod});
    request.settings.exactSize = true;
    request.workers = 2;
    std::mutex lock;
    std::vector<size_t> taken;
    request.segmentStarting = [&](size_t k) {
      const std::lock_guard<std::mutex> hold(lock);
      taken.push_back(k);
    };
    CParallelJob job(request);
    ASSERT_EQ(job.Run().outcome, ParallelOutcome::kDone);
    std::vector<int64_t> pictures(c.pictures.size(), -1);
    for (const auto& line : log.Matching("Parallel timeline: segment ")) {
      size_t k = 0;
      long long count = 0;
      if (std::sscanf(line.text.c_str(), "Parallel timeline: segment %zu (%lld pictures)", &k,
                      &count) == 2 && k < pictures.size()) {
        pictures[k] = count;
      }
    }
    EXPECT_EQ(pictures, c.pictures);
    // Every segment once, each taken in its turn: the two workers call the hook in either
    // order for segments they take at about the same time, but never ahead of the other
    // worker's turn.
    std::vector<size_t> sorted = taken, inOrder(c.pictures.size());
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < inOrder.size(); ++k) inOrder[k] = k;
    EXPECT_EQ(sorted, inOrder);
    for (size_t i = 0; i < taken.size(); ++i) {
      EXPECT_LE(taken[i], i + static_cast<size_t>(request.workers) - 1) << "call " << i;
    }
  }
}

// The frame threads every encoder of the output says it ran with, in the settings text
// x264 writes into the stream ("... threads=3 lookahead_threads=1 ..."), one per segment.
std::vector<int> EncoderThreads(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int> threads;
  for (size_t at = bytes.find("x264 - core"); at != std::string::npos;
       at = bytes.find("x264 - core", at + 1)) {
    const size_t key = bytes.find(" threads=", at);
    if (key != std::string::npos) threads.push_back(std::atoi(bytes.c_str() + key + 9));
  }
  return threads;
}

// VANDREL_THREADS is the whole job's budget: two workers take half of it each, rounded
// up. A segment's x264 runs three frame threads per five CPUs of the share, rounded up.
TEST(ParallelBudgetTest, WorkersDivideVandrelThreads) {
  const ScratchDir dir;
  const std::string input = MakeSource(dir, kSources[0]);
  ASSERT_FALSE(input.empty());
  const struct {
    const char* budget;
    int threads;  // each encoder's
  } rows[] = {{"4", 2}, {"2", 1}, {"7", 3}};
  for (const auto& row : rows) {
    const ScopedEnv budget("VANDREL_THREADS", row.budget);
    const std::string output = dir.File(std::string("budget") + row.budget + ".mp4");
    EXPECT_TRUE(Transcode(kSources[0], input, output, "2")) << "the job ran as one stream";
    const std::vector<int> threads = EncoderThreads(output);
    EXPECT_GE(threads.size(), 2u) << "VANDREL_THREADS=" << row.budget;
    for (const int t : threads) EXPECT_EQ(t, row.threads) << "VANDREL_THREADS=" << row.budget;
  }
}

// Every video packet's bytes and times, one line each (ffmpeg's framemd5 of the stream
// copied as it is).
std::string VideoPacketSums(const std::string& file) {
  return RunProgram({"ffmpeg", "-v", "error", "-i", file, "-map", "0:v", "-c", "copy", "-f",
                     "framemd5", "-"}).output;
}

// A budget the workers cannot share evenly (7 CPUs for 2) gives the same output from run
// to run: every segment is encoded alike, whichever worker takes it. Segment 0 waits
// until segment 1 has begun, so that both workers take one. At 640x480: x264's frame
// threads themselves code pictures of a few macroblock rows (240 lines and less)
// differently from run to run, also in ffmpeg.
TEST(ParallelBudgetTest, TheOutputIsTheSameFromRunToRun) {
  const ScratchDir dir;
  const std::string input = MakeSource(dir, kSources[0]);
  ASSERT_FALSE(input.empty());
  const ScopedEnv budget("VANDREL_THREADS", "7");
  std::string sums[2];
  for (int run = 0; run < 2; ++run) {
    ParallelRequest request;
    request.input = input;
    request.output = dir.File("run" + std::to_string(run) + ".mp4");
    request.params = ParamsFor(kSources[0]);
    request.params.width = 640;
    request.params.height = 480;
    request.settings.exactSize = true;
    request.workers = 2;
    std::atomic<bool> secondBegun{false};
    request.segmentStarting = [&](size_t k) {
      if (k != 0) secondBegun = true;
      for (int i = 0; k == 0 && i < 600 && !secondBegun; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    CParallelJob job(request);
    const ParallelResult result = job.Run();
    ASSERT_EQ(result.outcome, ParallelOutcome::kDone) << result.message;
    const std::vector<int> threads = EncoderThreads(request.output);
    ASSERT_GE(threads.size(), 2u) << "fewer than two segments";
    for (const int t : threads) EXPECT_EQ(t, threads[0]) << "segments encoded unlike";
    sums[run] = VideoPacketSums(request.output);
  }
  const std::vector<std::string> first = NonEmptyLines(sums[0]);
  const std::vector<std::string> second = NonEmptyLines(sums[1]);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_GT(first.size(), 200u) << "fewer packets than the source's pictures";
  for (size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i], second[i]) << "the runs differ from line " << i << " on";
  }
}

// A container the params do not name fails as one stream fails it (status 3, no output),
// not as an MP4 that the segments would write.
TEST(ParallelOptionsTest, AnUnknownContainerFailsAsOneStreamDoes) {
  const ScratchDir dir;
  const std::string input = MakeSource(dir, kSources[0]);
  ASSERT_FALSE(input.empty());
  TranscoderParams params = ParamsFor(kSources[0]);
  params.container = 3;
  const std::string output = dir.File("out.bin");
  CVandrel vandrel;
  EXPECT_EQ(vandrel.Extension().SetOptionString("parallel", "2"), VANDREL_EXT_OK);
  vandrel.SetParams(&params);
  vandrel.SetInputFile(ToUtf16(input).c_str());
  vandrel.SetOutputFile(ToUtf16(output).c_str());
  vandrel.Transcode();
  EXPECT_EQ(vandrel.GetStatus(), 3);
  EXPECT_FALSE(clip_support::FileExists(output));
}

// The source's chapters reach the output as one stream puts them there, the segments
// joined beside them: MP4 and Matroska, each way.
TEST(ParallelChaptersTest, CarriesTheChaptersAsOneStreamDoes) {
  const ScratchDir dir;
  std::ofstream(dir.File("chapters.txt"))
      << ";FFMETADATA1\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2500\ntitle=First\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=5200\ntitle=Across\n"
         "[CHAPTER]\nTIMEBASE=1/1000\nSTART=5200\nEND=8000\ntitle=Last\n";
  const struct {
    const char* source;
    int32_t container;  // of the output
  } rows[] = {{"chapters.mkv", 0}, {"chapters.mp4", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    const std::string input = dir.File(row.source);
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=192x128:rate=25", "-i",
                           dir.File("chapters.txt"), "-t", "8", "-map", "0:v", "-map_chapters",
                           "1", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", input}));
    TranscoderParams params = ParamsFor(kSources[1]);
    params.container = row.container;
    const std::string extension = row.container == 1 ? ".mkv" : ".mp4";
    const std::string one = dir.File(std::string("one-") + row.source + extension);
    const std::string parallel = dir.File(std::string("parallel-") + row.source + extension);
    ASSERT_FALSE(Transcode(params, input, one, "off", "copy", nullptr, true));
    std::string why;
    EXPECT_TRUE(Transcode(params, input, parallel, "2", "copy", &why, true)) << why;
    const auto chapters = [](const std::string& file) {
      return RunProgram({"ffprobe", "-v", "error", "-show_entries",
                         "chapter=start_time,end_time:chapter_tags=title", "-of", "csv=p=0",
                         file}).output;
    };
    EXPECT_EQ(testing_support::NonEmptyLines(chapters(one)).size(), 3u) << chapters(one);
    EXPECT_EQ(chapters(parallel), chapters(one));
    EXPECT_EQ(ShownTimes(Packets(parallel, "v")), ShownTimes(Packets(one, "v")));
  }
}

#ifdef VANDREL_AVSYNC
// A source whose clock jumps where two recordings meet (MPEG-TS files joined byte by byte),
// flashing and beeping together once a second. Forward, the times still name one picture
// each; back, a time may name a picture on either side of the step, and the segments are
// cut within each recording and read from a byte on. Either way the output is one stream's.
struct ClockStep {
  const char* name;
  int first;      // the first recording's clock at its start, seconds
  int second;     // the second's
  int32_t container;
  const char* audio = "aac";  // option audio
};

void PrintTo(const ClockStep& step, std::ostream* out) { *out << step.name; }

class ParallelClockTest : public testing::TestWithParam<ClockStep> {};

TEST_P(ParallelClockTest, GivesOneStreamsPicturesAndSound) {
  const ClockStep& step = GetParam();
  const ScratchDir dir;
  const std::string input = dir.File("jump.ts");
  ASSERT_TRUE(flash_and_beep::MakeJump(dir, input, 4, step.first, step.second, 30));
  TranscoderParams params = ParamsFor(kSources[1]);  // B pictures, the dynamic GOP
  params.container = step.container;
  params.width = 160;
  params.height = 120;
  const std::string extension = step.container == 1 ? ".mkv" : ".mp4";
  const std::string one = dir.File("one" + extension);
  const std::string parallel = dir.File("parallel" + extension);
  ASSERT_FALSE(Transcode(params, input, one, "off", step.audio));
  std::string why;
  EXPECT_TRUE(Transcode(params, input, parallel, "3", step.audio, &why)) << why;
  const std::vector<Packet> oneVideo = Packets(one, "v");
  const std::vector<Packet> video = Packets(parallel, "v");
  ASSERT_GE(oneVideo.size(), 230u);
  EXPECT_EQ(ShownTimes(video), ShownTimes(oneVideo));
  ASSERT_TRUE(DecodeTimesIncrease(video));
  EXPECT_EQ(DecodeComplaints(parallel), "");
  const flash_and_beep::Sync sync = flash_and_beep::CheckSync(parallel);
  EXPECT_EQ(sync.flashes, 8);
  EXPECT_GE(sync.beeps, 8);
  EXPECT_LE(sync.maxOffsetMs, 40.0);
  // No worse than one stream's: the sound after the jump waits for the pictures' jump.
  EXPECT_LE(sync.maxOffsetMs, flash_and_beep::CheckSync(one).maxOffsetMs + 5.0);
  // The sound after the jump waits for the pictures' jump in both; where it lands within
  // one AAC frame depends on how far the sound was read ahead of the pictures.
  const std::vector<Packet> sound = Packets(parallel, "a");
  const std::vector<Packet> oneSound = Packets(one, "a");
  EXPECT_NEAR(static_cast<double>(sound.size()), static_cast<double>(oneSound.size()), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ParallelClockTest,
    testing::Values(ClockStep{"ForwardMp4", 2, 62, 0}, ClockStep{"ForwardMatroska", 2, 62, 1},
                    ClockStep{"BackMp4", 100, 40, 0}, ClockStep{"BackMatroska", 100, 40, 1},
                    // A camera whose clock restarts: both recordings at the same times.
                    ClockStep{"RestartMatroska", 100, 100, 1},
                    ClockStep{"RestartMp4Copy", 100, 100, 0, "copy"}),
    [](const testing::TestParamInfo<ClockStep>& info) { return std::string(info.param.name); });
#endif  // VANDREL_AVSYNC

}  // namespace
