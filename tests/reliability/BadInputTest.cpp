// Bad inputs and bad outputs through the exports: cut and damaged files, empty files and
// folders, outputs that cannot be written, absurd declared picture sizes, and timestamps
// that jump back or are missing. Each case must end (no crash, no hang) with a clear
// status and the log line that explains it, and keep what could be transcoded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "common/TestSupport.h"
#include "reliability/Reliability.h"

using namespace reliability;
using testing_support::LogCapture;
using testing_support::ScratchDir;

namespace {

constexpr int kClipFrames = 50;  // every source clip: 2 s at 25 pictures per second

// The source clips, each made when a case first needs it (every case runs in a process of
// its own).
enum class Clip {
  kMp4,       // H.264, index (moov) at the end
  kFastMp4,   // H.264, index at the front
  kMkv,       // H.264, clusters of 200 ms
  kTs,        // MPEG-2 video
  kRawMkv,    // uncompressed 320x256 pictures, 0.4 s
  kY4m,       // 320x240 4:2:0, size in a text header, 0.4 s
  kH264,      // Annex B, no container timestamps
  kSegment,   // 1 s of MPEG-TS, starting at the muxer's offset
  kMkv256,    // H.264 320x256, 0.4 s
};

ScratchDir* sourceDir = nullptr;

std::string SourcePath(Clip clip) {
  struct Recipe {
    const char* name;
    const char* size;
    double seconds;
    const char* codec;
    std::vector<std::string> extra;
  };
  static const Recipe recipes[] = {
      {"clip.mp4", "320x240", 2, "libx264", {}},
      {"fast.mp4", "320x240", 2, "libx264", {"-movflags", "+faststart"}},
      {"clip.mkv", "320x240", 2, "libx264", {"-cluster_time_limit", "200"}},
      {"clip.ts", "320x240", 2, "mpeg2video", {"-q:v", "4"}},
      {"raw.mkv", "320x256", 0.4, "rawvideo", {"-f", "matroska"}},
      {"clip.y4m", "320x240", 0.4, "wrapped_avframe", {}},
      {"clip.h264", "320x240", 2, "libx264", {"-f", "h264"}},
      {"segment.ts", "320x240", 1, "libx264", {"-f", "mpegts"}},
      {"clip256.mkv", "320x256", 0.4, "libx264", {}},
  };
  const Recipe& r = recipes[static_cast<int>(clip)];
  const std::string path = sourceDir->File(r.name);
  if (FileSize(path) <= 0) {
    EXPECT_TRUE(MakeClip(path, r.size, r.seconds, r.codec, r.extra));
  }
  return path;
}

constexpr double kNoOutput = -1;
constexpr double kNoPictures = -2;

// One bad case: how its input is made, where the output goes, what must come of it.
struct BadCase {
  std::string name;
  // Makes the input in `dir` (from the sources) and returns its path.
  std::function<std::string(const ScratchDir& dir)> input;
  std::string output;  // a file name in the scratch folder, or an absolute path
  int32_t container;   // 0 MP4, 1 Matroska, 2 FLV
  std::vector<int32_t> statuses;  // the statuses allowed
  std::string message;            // a level-3 message that must be logged ("" for none)
  // The least share of the source's pictures the output must hold, when the job is to
  // produce one; kNoOutput: no output file may be left; kNoPictures: an output with a
  // header and a trailer may be left, but without a picture.
  double minShare;
  // Changes the params from the defaults (the container aside); none when empty.
  std::function<void(TranscoderParams&)> tweak = {};
};

std::function<std::string(const ScratchDir&)> Truncated(Clip source, double f,
                                                        const std::string& name) {
  return [=](const ScratchDir& dir) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(CopyTruncated(SourcePath(source), path, f));
    return path;
  };
}

std::function<std::string(const ScratchDir&)> Damaged(Clip source, double f,
                                                      const std::string& name) {
  return [=](const ScratchDir& dir) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(CopyDamaged(SourcePath(source), path, f, 64));
    return path;
  };
}

std::function<std::string(const ScratchDir&)> Patched(Clip source,
                                                      const std::string& what,
                                                      const std::string& with,
                                                      const std::string& name) {
  return [=](const ScratchDir& dir) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(CopyPatched(SourcePath(source), path, what, with)) << name;
    return path;
  };
}

std::function<std::string(const ScratchDir&)> Source(Clip source) {
  return [=](const ScratchDir&) { return SourcePath(source); };
}

// Matroska writes PixelWidth (0xB0) and PixelHeight (0xBA) with the fewest bytes.
const std::string kWidth320("\xB0\x82\x01\x40", 4);
const std::string kHeight256("\xBA\x82\x01\x00", 4);
const std::string kWidth65535("\xB0\x82\xFF\xFF", 4);
const std::string kHeight65535("\xBA\x82\xFF\xFF", 4);
const std::string kWidth0("\xB0\x82\x00\x00", 4);

std::vector<BadCase> Cases() {
  const auto text = [](const std::string& bytes, const std::string& name) {
    return [=](const ScratchDir& dir) {
      const std::string path = dir.File(name);
      EXPECT_TRUE(WriteFile(path, bytes));
      return path;
    };
  };
  const auto y4mHeader = [](const std::string& size) {
    return [=](const ScratchDir& dir) {
      const std::string path = dir.File("size-" + size + ".y4m");
      EXPECT_TRUE(CopyPatched(SourcePath(Clip::kY4m), path, "W320 H240", size));
      return path;
    };
  };
  return {
      // Inputs that cannot be opened at all.
      {"ZeroByteFile", text("", "empty.mp4"), "out.mp4", 0, {2}, "Wrong input file ", kNoOutput},
      {"Garbage", text(std::string(5000, 'x'), "text.mkv"), "out.mp4", 0, {2},
       "Wrong input file ", kNoOutput},
      {"Folder", [](const ScratchDir& dir) { return dir.path(); }, "out.mp4", 0, {2},
       "Wrong input file ", kNoOutput},
      {"Mp4CutBeforeItsIndex10", Truncated(Clip::kMp4, 0.10, "cut10.mp4"), "out.mkv", 1, {2},
       "Wrong input file ", kNoOutput},
      {"Mp4CutBeforeItsIndex90", Truncated(Clip::kMp4, 0.90, "cut90.mp4"), "out.mkv", 1, {2},
       "Wrong input file ", kNoOutput},
      {"MkvCutInItsHeader", Truncated(Clip::kMkv, 0.002, "cut0.mkv"), "out.mp4", 0, {2},
       "Wrong input file ", kNoOutput},
      // The header whole, no picture after it: nothing to transcode.
      {"MkvCutAfterItsHeader",
       [](const ScratchDir& dir) {
         const std::string path = dir.File("header.mkv");
         EXPECT_TRUE(WriteFile(path, ReadFile(SourcePath(Clip::kMkv)).substr(0, 1000)));
         return path;
       },
       "out.mp4", 0, {2}, "No picture could be decoded from input ", kNoOutput},
      // Cut files whose index comes first: the pictures before the cut are kept.
      {"FastMp4Cut30", Truncated(Clip::kFastMp4, 0.30, "fcut30.mp4"), "out.mkv", 1, {0}, "", 0.15},
      {"FastMp4Cut60", Truncated(Clip::kFastMp4, 0.60, "fcut60.mp4"), "out.flv", 2, {0}, "", 0.45},
      {"FastMp4Cut95", Truncated(Clip::kFastMp4, 0.95, "fcut95.mp4"), "out.mp4", 0, {0}, "", 0.80},
      {"MkvCut30", Truncated(Clip::kMkv, 0.30, "cut30.mkv"), "out.mp4", 0, {0}, "", 0.15},
      {"MkvCut60", Truncated(Clip::kMkv, 0.60, "cut60.mkv"), "out.flv", 2, {0}, "", 0.45},
      {"MkvCut95", Truncated(Clip::kMkv, 0.95, "cut95.mkv"), "out.mkv", 1, {0}, "", 0.80},
      {"TsCut50", Truncated(Clip::kTs, 0.50, "cut50.ts"), "out.mp4", 0, {0}, "", 0.35},
      // Damage in the middle: the transcode goes on past it.
      {"MkvDamaged", Damaged(Clip::kMkv, 0.5, "damaged.mkv"), "out.mp4", 0, {0}, "", 0.80},
      {"TsDamaged", Damaged(Clip::kTs, 0.5, "damaged.ts"), "out.mkv", 1, {0}, "", 0.80},
      {"Mp4Damaged", Damaged(Clip::kFastMp4, 0.5, "damaged.mp4"), "out.flv", 2, {0}, "", 0.80},
      // Outputs that cannot be written: the encoder opens the file when it starts.
      {"OutputUnderAFile", Source(Clip::kMkv), "/etc/passwd/out.mp4", 0, {5},
       "Error create output file /etc/passwd/out.mp4", kNoOutput},
      {"OutputUnderProc", Source(Clip::kMkv), "/proc/vandrel-test/out.mkv", 1, {5},
       "Error create output file /proc/vandrel-test/out.mkv", kNoOutput},
      {"OutputInAMissingFolder", Source(Clip::kMkv), "missing/folder/out.flv", 2, {5},
       "Error create output file ", kNoOutput},
      {"OutputIsAFolder", Source(Clip::kMkv), ".", 1, {5}, "Error create output file ", kNoOutput},
      {"EmptyOutputPath", Source(Clip::kMkv), "", 0, {5}, "Error create output file ", kNoPictures},
      // Declared picture sizes of nothing and of far more than any encoder takes.
      {"Y4mOfSize0x0", y4mHeader("W0 H0"), "out.mp4", 0, {2, 4, 5, 6}, "", kNoPictures},
      {"Y4mOf100000x100000", y4mHeader("W100000 H100000"), "out.mp4", 0, {2, 4, 5, 6}, "",
       kNoPictures},
      {"RawMkvOf65535x65535",
       [](const ScratchDir& dir) {
         const std::string half = dir.File("half.mkv");
         const std::string path = dir.File("huge-raw.mkv");
         EXPECT_TRUE(CopyPatched(SourcePath(Clip::kRawMkv), half, kWidth320, kWidth65535));
         EXPECT_TRUE(CopyPatched(half, path, kHeight256, kHeight65535));
         return path;
       },
       "out.mp4", 0, {2, 4, 5, 6}, "", kNoPictures},
      {"RawMkvOfWidth0", Patched(Clip::kRawMkv, kWidth320, kWidth0, "zero-raw.mkv"), "out.mkv",
       1, {2, 4, 5, 6}, "", kNoPictures},
      // The container's size is only a claim: the pictures' own size counts.
      {"H264MkvClaiming65535x65535",
       [](const ScratchDir& dir) {
         const std::string half = dir.File("half.mkv");
         const std::string path = dir.File("huge-h264.mkv");
         EXPECT_TRUE(CopyPatched(SourcePath(Clip::kMkv256), half, kWidth320, kWidth65535));
         EXPECT_TRUE(CopyPatched(half, path, kHeight256, kHeight65535));
         return path;
       },
       "out.mkv", 1, {0}, "", 0.19},
      // Timestamps that jump back, or that the input does not have.
      {"TsSegmentsWithATimestampReset",
       [](const ScratchDir& dir) {
         const std::string path = dir.File("joined.ts");
         const std::string segment = ReadFile(SourcePath(Clip::kSegment));
         EXPECT_TRUE(WriteFile(path, segment + segment));
         return path;
       },
       "out.mp4", 0, {0}, "", 0.95},
      {"RawH264WithoutTimestamps", Source(Clip::kH264), "out.mkv", 1, {0}, "", 0.95},
      // The picture size changes midway: every picture is scaled to the first one's size.
      {"TsSegmentsOfTwoSizes",
       [](const ScratchDir& dir) {
         const std::string big = dir.File("big.ts");
         const std::string path = dir.File("two-sizes.ts");
         EXPECT_TRUE(MakeClip(big, "640x480", 1, "libx264", {"-f", "mpegts"}));
         EXPECT_TRUE(WriteFile(path, ReadFile(SourcePath(Clip::kSegment)) + ReadFile(big)));
         return path;
       },
       "out.mkv", 1, {0}, "", 0.95},
      // Absurd settings from the host.
      {"OutputSize0x0", Source(Clip::kMkv), "out.mp4", 0, {5}, "Init Cuda encoder fail",
       kNoPictures, [](TranscoderParams& p) { p.width = p.height = 0; }},
      {"OutputSize100000x100000", Source(Clip::kMkv), "out.mkv", 1, {5},
       "Init Cuda encoder fail", kNoPictures,
       [](TranscoderParams& p) { p.width = p.height = 100000; }},
      {"NegativeOutputSize", Source(Clip::kMkv), "out.flv", 2, {5}, "Init Cuda encoder fail",
       kNoPictures, [](TranscoderParams& p) { p.width = p.height = -320; }},
      // Borders that make the picture far larger than the encoder takes: refused.
      {"HugeBorders", Source(Clip::kMkv), "out.mkv", 1, {5, 6}, "Error Input Frame size ",
       kNoPictures,
       [](TranscoderParams& p) { p.padTop = p.padBottom = p.padLeft = p.padRight = 100000; }},
      // Values the library cannot use are refused one by one; the job still runs.
      {"NegativeBorders", Source(Clip::kMkv), "out.mkv", 1, {0}, "", 0.95,
       [](TranscoderParams& p) { p.padTop = p.padLeft = -1000; }},
      {"ExtremeRatesAndPeriods", Source(Clip::kMkv), "out.mp4", 0, {0}, "Set P interval FAIL",
       0.95,
       [](TranscoderParams& p) {
         p.avgBitrate = p.peakBitrate = -1;
         p.bFrames = 1000;
         p.idrPeriod = -5;
         p.aspectX = 1 << 30;
         p.aspectY = 0;
         p.deblockMode = 77;
         p.profile = 99;
       }},
  };
}

class BadInputTest : public ::testing::TestWithParam<BadCase> {
 protected:
  static void SetUpTestSuite() { sourceDir = new ScratchDir; }
  static void TearDownTestSuite() {
    delete sourceDir;
    sourceDir = nullptr;
  }
  ScratchDir dir;
};

TEST_P(BadInputTest, EndsWithAClearStatus) {
  const BadCase& c = GetParam();
  const std::string input = c.input(dir);
  const std::string output = c.output.empty() || c.output[0] == '/' ? c.output
                             : c.output == "."                    ? dir.path()
                                                                  : dir.File(c.output);
  Transcoder transcoder;
  ASSERT_NE(transcoder.get(), nullptr);
  TranscoderParams params = transcoder.Defaults();
  params.container = c.container;
  if (c.tweak) c.tweak(params);
  transcoder.Prepare(input, output, params);
  LogCapture log(6);
  const JobEnd end = RunToEnd(transcoder);
  ASSERT_TRUE(end.finished) << "the job hung";
  EXPECT_TRUE(end.progressSane);
  std::string failures;
  for (const auto& m : log.Messages())
    if (m.level == 3) failures += "\n  " + m.text;
  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), end.status), c.statuses.end())
      << "status " << end.status << ", failures logged:" << failures;
  if (end.status == 0) {
    // A job that ran reports its time; nothing failed; its source was read to its end.
    EXPECT_TRUE(log.Contains("[+++TET: "));
    EXPECT_EQ(end.progress, 1.0);
  } else {
    EXPECT_FALSE(failures.empty()) << "a failed job must say why";
  }
  if (!c.message.empty()) {
    EXPECT_TRUE(log.Contains(c.message)) << failures;
  }

  if (c.minShare == kNoOutput && output != dir.path()) {
    EXPECT_EQ(FileSize(output), -1) << "a failed job left an output";
  }
  if (c.minShare == kNoPictures && FileSize(output) > 0) {
    EXPECT_LE(CountFrames(output), 0);
  }
  if (c.minShare < 0) return;
  const int frames = CountFrames(output);
  EXPECT_GE(frames, static_cast<int>(c.minShare * kClipFrames)) << failures;
  EXPECT_LE(frames, kClipFrames * 2);
  EXPECT_TRUE(ReadsToTheEnd(output));
}

class PicturelessInputTest : public BadInputTest {};

// A source that ends before its first picture fails the job before anything is written: no
// file is made, and an existing output keeps its bytes, in every container.
TEST_F(PicturelessInputTest, LeavesAnExistingOutputAsItWas) {
  const std::string input = dir.File("header.mkv");
  ASSERT_TRUE(WriteFile(input, ReadFile(SourcePath(Clip::kMkv)).substr(0, 1000)));
  const char* const names[] = {"out.mp4", "out.mkv", "out.flv"};
  for (int32_t container = 0; container < 3; ++container) {
    SCOPED_TRACE(names[container]);
    const std::string made = dir.File(std::string("new-") + names[container]);
    const std::string kept = dir.File(names[container]);
    ASSERT_TRUE(WriteFile(kept, "precious\n"));
    for (const std::string& output : {made, kept}) {
      Transcoder transcoder;
      ASSERT_NE(transcoder.get(), nullptr);
      TranscoderParams params = transcoder.Defaults();
      params.container = container;
      transcoder.Prepare(input, output, params);
      const JobEnd end = RunToEnd(transcoder);
      ASSERT_TRUE(end.finished) << "the job hung";
      EXPECT_EQ(end.status, 2);
    }
    EXPECT_EQ(FileSize(made), -1) << "a file was made";
    EXPECT_EQ(ReadFile(kept), "precious\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, BadInputTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
