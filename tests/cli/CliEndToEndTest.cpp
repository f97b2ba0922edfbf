// The vandrel command run as a subprocess on files made by the tests, with every result
// checked by FFmpeg's own tools.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "CliFixture.h"
#include "CliProcess.h"
#include "common/TestSupport.h"

extern "C" char** environ;

namespace {

using cli_test::CliProcess;
using cli_test::CliResult;
using cli_test::RunCli;
using testing_support::RunFfmpeg;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::ScratchDir;
namespace fs = std::filesystem;

const std::string kCli = VANDREL_CLI;

// The first video stream's fields and the format's as ffprobe reports them ("stream.width"
// and so on; format.nb_streams tells how many streams the file has).
std::map<std::string, std::string> Probe(const std::string& path) {
  const auto r = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                             "-show_entries",
                             "stream=codec_type,codec_name,width,height,profile,"
                             "sample_aspect_ratio,display_aspect_ratio,has_b_frames,"
                             "nb_read_frames:format=format_name,nb_streams",
                             "-of", "flat", path});
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.output);
  std::string line;
  const std::regex entry(R"(^(streams\.stream\.\d+|format)\.(\w+)=\"?([^\"]*)\"?$)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, m, entry)) continue;
    fields[(m[1].str() == "format" ? "format." : "stream.") + m[2].str()] = m[3];
  }
  return fields;
}

// True when FFmpeg decodes the whole file without a single error message.
::testing::AssertionResult DecodesCleanly(const std::string& path) {
  const auto r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  if (r.exitCode == 0 && r.output.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ffmpeg says (" << r.exitCode << "): " << r.output;
}

// Runs the command with its standard input and standard error on a new pseudo-terminal,
// as from an interactive shell; `answer`, when given, is typed once the command asks
// "[y/N]". Returns the exit status and, as `err`, everything the terminal showed.
CliResult RunOnTerminal(const std::vector<std::string>& args, const std::string& answer = "") {
  CliResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, ptsname(master), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::string& seen = result.err;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    char chunk[4096];
    bool answered = answer.empty();
    while (true) {
      if (!answered && seen.find("[y/N] ") != std::string::npos) {
        answered = write(master, answer.data(), answer.size()) == ssize_t(answer.size());
      }
      pollfd readable{master, POLLIN, 0};
      if (poll(&readable, 1, 50) > 0) {
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n > 0) seen.append(chunk, n);
        if (n > 0) continue;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    pollfd rest{master, POLLIN, 0};
    while (poll(&rest, 1, 0) > 0) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      seen.append(chunk, n);
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(master);
  return result;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// What LD_LIBRARY_PATH must hold for the command to find the build's libraries ("" when
// the run paths suffice), optionally after `first`.
std::string LoaderPath(const std::string& first = "") {
  const std::string build = CLI_LOADER_PATH;
  if (build.empty()) return first;
  return first.empty() ? build : first + ":" + build;
}

class CliTest : public cli_test::CliFixture {
 protected:
  // 2 s of 320x240 at 25 fps with a stereo sound track.
  std::string ShortClip() {
    if (const std::string path = File("short.mkv"); fs::exists(path)) return path;
    return LavfiClip("short.mkv", "testsrc2=size=320x240:rate=25",
                     {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2",
                      "-c:v", "mpeg4", "-q:v", "4", "-c:a", "flac"});
  }

  // 640x360 at 25 fps for 20 s (500 pictures).
  std::string LongClip() {
    if (const std::string path = File("long.mkv"); fs::exists(path)) return path;
    return LavfiClip("long.mkv", "testsrc2=size=640x360:rate=25",
                     {"-t", "20", "-c:v", "mpeg4", "-q:v", "8"});
  }

  // The long clip through a pipe that delivers it over `seconds`: a transcode to watch and
  // to interrupt. Each call makes a pipe of its own.
  std::string PacedClip(double seconds = 4.0) { return PacedPipe(LongClip(), seconds); }

  CliResult Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), kCli);
    return RunCli(args, dir_.path(), env);
  }

  // A small file that is not a video, standing for a user's precious data at `name`.
  std::string Precious(const std::string& name) {
    std::ofstream(File(name), std::ios::trunc) << "precious\n";
    return File(name);
  }
};

TEST_F(CliTest, TranscodesToOneH264StreamThatDecodes) {
  const std::string out = File("out.mp4");
  const CliResult r = Run({ShortClip(), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");  // everything for people goes to standard error
  EXPECT_NE(r.err.find("done: " + out), std::string::npos) << r.err;
  auto info = Probe(out);
  EXPECT_EQ(info["format.nb_streams"], "2");  // the sound, encoded to AAC as MP4 takes no FLAC
  EXPECT_EQ(info["stream.codec_name"], "h264");
  EXPECT_EQ(info["stream.width"], "320");
  EXPECT_EQ(info["stream.height"], "240");
  EXPECT_EQ(info["stream.profile"], "High");  // x264's own, not the library's Main
  EXPECT_NEAR(std::stoi(info["stream.nb_read_frames"]), 50, 2);
  EXPECT_TRUE(DecodesCleanly(out));
}

TEST_F(CliTest, ContainerFollowsExtensionOrFormat) {
  const struct {
    std::vector<std::string> options;
    std::string name;
    std::string format;
  } cases[] = {
      {{}, "a.mkv", "matroska"},
      {{}, "a.flv", "flv"},
      {{"--format", "flv"}, "a.video", "flv"},
      {{"--format=matroska"}, "b.mp4", "matroska"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back(ShortClip());
    args.push_back(File(c.name));
    const CliResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    EXPECT_NE(Probe(File(c.name))["format.format_name"].find(c.format), std::string::npos)
        << c.name;
    EXPECT_TRUE(DecodesCleanly(File(c.name)));
  }
}

// Names are files, whatever they hold; the standard streams are reached as /dev/stdin and
// /dev/stdout, here pipes on both sides.
TEST_F(CliTest, NamesAreFilesAndStandardStreamsAreDevFiles) {
  const std::string named = File("take1:final.mkv");
  fs::copy_file(ShortClip(), named);
  // Relative, as typed in that folder ("/..." is never taken for a protocol).
  const ProgramResult r = RunProgram({"bash", "-c", "cd \"$1\" && \"$2\" -q take1:final.mkv scene2:out.mp4",
                                      "names", dir_.path(), kCli});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NEAR(std::stoi(Probe(File("./scene2:out.mp4"))["stream.nb_read_frames"]), 50, 2);

  const std::string piped = File("piped.mkv");
  const ProgramResult p = RunProgram(
      {"bash", "-c", "set -o pipefail; cat \"$1\" | \"$2\" -q --size 320x240 --format mkv "
                     "/dev/stdin /dev/stdout | cat > \"$3\"",
       "pipe", ShortClip(), kCli, piped});
  ASSERT_EQ(p.exitCode, 0) << p.output;
  EXPECT_NEAR(std::stoi(Probe(piped)["stream.nb_read_frames"]), 50, 2);
  EXPECT_TRUE(DecodesCleanly(piped));
}

TEST_F(CliTest, OptionsReachTheBitstream) {
  const std::string out = File("opts.mkv");
  const CliResult r = Run({"--size", "176x144", "--profile", "high", "--bframes", "2",
                           "--bitrate", "300k", "--maxrate", "600k", "--idr-period", "10",
                           "--deblock", "off", "--dynamic-gop", "--no-deinterlace",
                           ShortClip(), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto info = Probe(out);
  EXPECT_EQ(info["stream.width"], "176");
  EXPECT_EQ(info["stream.height"], "144");
  EXPECT_EQ(info["stream.profile"], "High");
  EXPECT_NE(info["stream.has_b_frames"], "0");
  // The shape stays the source's 4:3 although the pixels are 176x144.
  EXPECT_EQ(info["stream.display_aspect_ratio"], "4:3");
  EXPECT_TRUE(DecodesCleanly(out));
}

TEST_F(CliTest, AspectAndPadToShapeThePicture) {
  const std::string wide = File("wide.mp4");
  ASSERT_EQ(Run({"--aspect", "16:9", ShortClip(), wide}).exitCode, 0);
  EXPECT_EQ(Probe(wide)["stream.display_aspect_ratio"], "16:9");

  // 4:3 into a square box: black bars above and below, square pixels.
  const std::string boxed = File("boxed.mp4");
  const CliResult r = Run({"--pad-to", "320x320", ShortClip(), boxed});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto info = Probe(boxed);
  EXPECT_EQ(info["stream.width"], "320");
  EXPECT_EQ(info["stream.height"], "320");
  EXPECT_EQ(info["stream.sample_aspect_ratio"], "1:1");
  // cropdetect finds the picture inside the bars: full width, 240 high, 40 rows down.
  const auto crop = RunProgram({"ffmpeg", "-nostdin", "-i", boxed, "-frames:v", "10", "-vf",
                                "cropdetect=limit=24:round=2", "-f", "null", "-"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(crop.output, m, std::regex(R"(crop=(\d+):(\d+):(\d+):(\d+))")))
      << crop.output;
  EXPECT_EQ(std::stoi(m[1]), 320);
  EXPECT_NEAR(std::stoi(m[2]), 240, 4);
  EXPECT_NEAR(std::stoi(m[4]), 40, 4);
}

TEST_F(CliTest, UsageMistakesGiveOneLineAndStatus2BeforeAnythingStarts) {
  const std::string in = ShortClip();
  std::ofstream(File("notes.txt")) << "not a video\n";
  // A Matroska signature and nothing after it: FFmpeg's demuxer complains as it fails.
  std::ofstream(File("broken.mkv")) << std::string("\x1a\x45\xdf\xa3") + std::string(64, '\0');
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine", "-t", "1", File("tone.flac")}));
  // A song whose only picture is its cover.
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                         "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
                         "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                         File("song.mp3")}));
  fs::create_directory(File("sub"));
  ASSERT_EQ(link(in.c_str(), File("hardlink.mkv").c_str()), 0);
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--speed", "fast", in, File("x.mp4")}, "unknown option --speed"},
      {{"--size", "wide", in, File("x.mp4")}, "invalid value 'wide' for --size"},
      {{in, File("x.avi")}, "cannot tell the container"},
      {{in}, "an INPUT and an OUTPUT file are needed"},
      {{File("missing.mkv"), File("x.mp4")}, "input file not found"},
      {{in, in, "--format", "mkv"}, "is the input file itself"},
      {{in, File("sub/../short.mkv")}, "is the input file itself"},
      {{in, File("hardlink.mkv")}, "is the input file itself"},
      {{"--stream", "1", in, File("x.mp4")}, "stream 1 of " + in + " is not a video stream"},
      // An input FFmpeg cannot read: its name and FFmpeg's reason, nothing of the library's.
      {{File("notes.txt"), File("x.mp4")},
       "cannot open input " + File("notes.txt") + ": Invalid data found when processing input"},
      {{File("broken.mkv"), File("x.mp4")},
       "cannot open input " + File("broken.mkv") + ": Invalid data found when processing input"},
      {{File("tone.flac"), File("x.mp4")}, "input " + File("tone.flac") + " has no video stream"},
      {{File("song.mp3"), File("x.mp4")},
       "input " + File("song.mp3") + " has only a cover picture, no video"},
      {{"-y", "-n", in, File("x.mp4")}, "-y and -n contradict each other"},
      {{"--start", "-1", in, File("x.mp4")}, "invalid value '-1' for --start"},
      {{"--end", "1:75", in, File("x.mp4")}, "invalid value '1:75' for --end"},
      {{"--end", "1", "--duration", "1", in, File("x.mp4")}, "--end and --duration exclude"},
      {{"--start", "1.5", "--end", "1", in, File("x.mp4")}, "the range is empty"},
      {{"--duration", "0f", in, File("x.mp4")}, "the range is empty"},
      {{"--start", "0:02", in, File("x.mp4")}, "past the end of the source (2.000 s)"},
  };
  for (const auto& c : cases) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(File("x.mp4")));
  }
}

TEST_F(CliTest, FailedStagesGiveTheirStatusInWords) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{ShortClip(), File("no/such/folder/x.mp4")}, 3, "output could not be set up"},
      {{"--format", "mp4", ShortClip(), dir_.path()}, 3, "is a folder"},
  };
  for (const auto& c : cases) {
    const CliResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Library file names put in front of the real ones through LD_LIBRARY_PATH: an empty
// library under that name lacks every function.
std::vector<std::string> StubEnvironment(const ScratchDir& dir, const std::string& name) {
  fs::create_directory(dir.File("stub"));
  fs::copy_file(CLI_STUB_LIBRARY, dir.File("stub/" + name), fs::copy_options::overwrite_existing);
  return {"LD_LIBRARY_PATH=" + LoaderPath(dir.File("stub"))};
}

// Without a usable encoder library the output cannot be set up (status 3), and the first
// line, the library's log and the result all say why: the library and the missing symbol,
// or the loader's reason. A library without the functions stands in front of the real one;
// a copy of the command and libvandrel in a folder of their own has none beside it.
TEST_F(CliTest, UnusableEncoderLibraryIsNamedWithItsReason) {
  const std::string stub = File("stub/libnvcuvenc.so.1");
  const std::vector<std::string> stubbed = StubEnvironment(dir_, "libnvcuvenc.so.1");
  fs::create_directories(File("alone/bin"));
  fs::create_directories(File("alone/lib"));
  fs::copy_file(kCli, File("alone/bin/vandrel"));
  const fs::path built = fs::path(CLI_LIBRARY_DIR);
  for (const char* name : {"libvandrel.so.1", "liborvane.so.1"}) {
    fs::copy_file(built / name, File(std::string("alone/lib/") + name));
  }
  const struct {
    std::string program;
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {
      {kCli, stubbed, "NVGetHWEncodeCaps is missing from " + stub},
      {File("alone/bin/vandrel"), {"LD_LIBRARY_PATH="},
       "libnvcuvenc.so.1 could not be loaded (needed for NVGetHWEncodeCaps): libnvcuvenc.so.1: "
       "cannot open shared object file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const CliResult r = RunCli({c.program, "--json", ShortClip(), File("x.mp4")}, dir_.path(), c.env);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("by no usable H.264 encoder (" + c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No H.264 encoder: " + c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("failed: output could not be set up: no usable H.264 encoder (" + c.reason),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("\"status\":3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
  }
}

TEST_F(CliTest, UnbindableFFmpegNamesLibraryFunctionAndPackage) {
  const CliResult r = Run({ShortClip(), File("x.mp4")}, StubEnvironment(dir_, "libswscale.so.6"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("libswscale.so.6"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sws_"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("libswscale6"), std::string::npos) << r.err;
}

TEST_F(CliTest, JsonSummaryForScripts) {
  const std::string out = File("j.mp4");
  const CliResult r = Run({"--quiet", "--json", ShortClip(), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // --quiet: nothing for people
  ASSERT_EQ(Lines(r.out), 1) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex(R"re(\{"status":0,"meaning":"success","exit_code":0,"interrupted":false,)re"
                 R"re("signal":null,"elapsed_seconds":([0-9.]+),"output":"([^"]*)",)re"
                 R"re("output_bytes":(\d+),"message":"done: [^"]*",)re"
                 R"re("streams":\[\{"index":0,"type":"video","codec":"h264","language":[^}]*\},)re"
                 R"re(\{"index":1,"type":"audio","codec":"aac","language":[^}]*\}\]\}\n)re")))
      << r.out;
  EXPECT_GT(std::stod(m[1]), 0.0);
  EXPECT_EQ(m[2], out);
  EXPECT_EQ(std::stoull(m[3]), fs::file_size(out));
}

// Every way the command can end gives scripts the same object, with the words of the line
// people see.
TEST_F(CliTest, JsonObjectOnEveryExitPath) {
  const std::string in = ShortClip();
  std::ofstream(File("notes.txt")) << "not a video\n";
  const std::string existing = Precious("there.mp4");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string status;
    std::string meaning;
    std::string says;
  } cases[] = {
      {{"--speed", "fast", "--json", in, File("x.mp4")}, 2, "null", "bad command line",
       "unknown option --speed"},
      {{"--json", in}, 2, "null", "bad command line", "an INPUT and an OUTPUT file are needed"},
      {{"--json", File("missing.mkv"), File("x.mp4")}, 2, "2", "input could not be opened",
       "input file not found: " + File("missing.mkv")},
      {{"--json", File("notes.txt"), File("x.mp4")}, 2, "2", "input could not be opened",
       "Invalid data found when processing input"},
      {{"--json", in, File("no/such/x.mp4")}, 3, "3", "output could not be set up",
       "does not exist"},
      {{"--json", in, existing}, 2, "null", "output exists", "give -y"},
  };
  const std::regex object(
      R"re(\{"status":(null|\d+),"meaning":"([^"]*)","exit_code":(\d+),"interrupted":false,)re"
      R"re("signal":null,"elapsed_seconds":[0-9.]+,"output":(null|"[^"]*"),"output_bytes":0,)re"
      R"re("message":"([^"]*)","streams":null\}\n)re");
  for (const auto& c : cases) {
    const CliResult r = Run(c.args);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, object)) << r.out;
    EXPECT_EQ(m[1], c.status);
    EXPECT_EQ(m[2], c.meaning);
    EXPECT_EQ(std::stoi(m[3]), c.exitCode);
    EXPECT_NE(m[5].str().find(c.says), std::string::npos) << m[5];
    EXPECT_NE(r.err.find(m[5].str()), std::string::npos) << r.err;  // the same words
  }
}

// An existing output is replaced only with consent; the file in its place is then the
// finished transcode under the output's own name, and nothing temporary stays behind.
TEST_F(CliTest, ExistingOutputIsReplacedOnlyWithConsent) {
  const struct {
    std::vector<std::string> options;
    int exitCode;
    bool replaced;
    std::string says;
  } cases[] = {
      {{}, 2, false, "exists.mp4 already exists; give -y (--overwrite) to replace it"},
      {{"-n"}, 2, false, "already exists; give -y"},
      {{"-y"}, 0, true, "done: "},
      {{"--overwrite"}, 0, true, "done: "},
  };
  for (const auto& c : cases) {
    const std::string out = Precious("exists.mp4");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--json", ShortClip(), out});
    const CliResult r = Run(args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE(r.err.find(c.says), std::string::npos);
    if (c.replaced) {
      EXPECT_TRUE(DecodesCleanly(out));
      EXPECT_NE(r.out.find("\"output\":\"" + out + "\",\"output_bytes\":" +
                           std::to_string(fs::file_size(out)) + ","),
                std::string::npos)
          << r.out;
    } else {
      EXPECT_EQ(ReadText(out), "precious\n");
      EXPECT_EQ(Lines(r.err), 1);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// On a terminal the command asks, as ffmpeg does, and reads the answer from it.
TEST_F(CliTest, ExistingOutputIsAskedAboutOnATerminal) {
  const struct {
    std::vector<std::string> options;
    std::string answer;
    int exitCode;
    bool asked;
    bool replaced;
  } cases[] = {
      {{}, "y\n", 0, true, true},
      {{}, "n\n", 2, true, false},
      {{}, "\n", 2, true, false},     // no is the default
      {{"-n"}, "", 2, false, false},  // -n refuses without asking
  };
  for (const auto& c : cases) {
    const std::string out = Precious("asked.mp4");
    std::vector<std::string> args = {kCli};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {ShortClip(), out});
    const CliResult r = RunOnTerminal(args, c.answer);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.find("File '" + out + "' already exists. Overwrite? [y/N] ") != std::string::npos,
              c.asked);
    if (c.replaced) EXPECT_TRUE(DecodesCleanly(out));
    else EXPECT_EQ(ReadText(out), "precious\n");
  }
}

// A job that fails halfway leaves an existing output as it was and removes its own file.
TEST_F(CliTest, FailedJobLeavesTheExistingOutputAsItWas) {
  for (const std::string name : {"limited.mp4", "limited.mkv"}) {
    const std::string out = Precious(name);
    // The file size limit makes the job's writes fail past 8 kB (with SIGXFSZ ignored,
    // a write past it fails instead of killing the command).
    const CliResult r = RunCli({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" \"$@\"",
                                kCli, "-y", ShortClip(), out},
                               dir_.path());
    EXPECT_EQ(r.exitCode, 6) << name << ": " << r.err;
    EXPECT_EQ(ReadText(out), "precious\n") << name;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << name;
  }
}

// An input whose header is whole but that ends before its first picture: the job fails,
// says why, and with -y an existing output still stays as it was.
TEST_F(CliTest, InputWithoutAPictureFailsAndKeepsTheOutput) {
  const std::string input = File("header-only.mkv");
  std::ifstream source(ShortClip(), std::ios::binary);
  std::string head(1000, '\0');
  source.read(head.data(), static_cast<std::streamsize>(head.size()));
  std::ofstream(input, std::ios::binary) << head;
  const std::string out = Precious("kept.mp4");
  const CliResult r = Run({"-y", input, out});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("No picture could be decoded from input " + input), std::string::npos)
      << r.err;
  // The command's own line gives the library's reason, not "input could not be opened".
  EXPECT_NE(r.err.find("vandrel: failed: no picture could be decoded from input " + input +
                       " (status 2)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("done"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(out), "precious\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A reader that goes away early: the output cannot be written, and the command says that
// once, in those words (the encoder did not fail), with the first write's reason.
TEST_F(CliTest, ClosedOutputPipeIsToldOnceAsSuch) {
  const CliResult r =
      RunCli({"/bin/sh", "-c", "\"$0\" \"$@\" | head -c 1000 > /dev/null",
              kCli, "-q", LongClip(), "-", "--format", "mkv"},
             dir_.path());
  const auto count = [&r](const std::string& text) {
    size_t n = 0;
    for (size_t at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Writing the output failed"), 1u) << r.err;
  EXPECT_EQ(count("Broken pipe"), 1u) << r.err;
  EXPECT_EQ(count("Cuda encoder fail"), 0u) << r.err;
  EXPECT_EQ(count("failed: encoding failed (status 6)"), 1u) << r.err;
}

// Before the transcode the command says which encoder runs and what becomes of each
// stream of the input.
TEST_F(CliTest, SaysTheEncoderAndWhatBecomesOfEachStream) {
  const std::string in = File("streams.mkv");
  std::ofstream(File("subs.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                         "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i", "sine", "-i",
                         File("subs.srt"), "-t", "1", "-map", "0", "-map", "1", "-map", "2",
                         "-map", "3", "-c:v", "mpeg4", "-c:a", "flac", "-c:s", "subrip", in}));
  // The encoder the library reports: a named adapter, else the software encoder.
  std::smatch adapter;
  const std::string gpu = Run({"--gpu-info", "--json"}).out;
  ASSERT_TRUE(std::regex_search(gpu, adapter, std::regex(R"re("adapter":("([^"]*)"|null))re")));
  const std::string encoder =
      adapter[1] == "null" ? "libx264 (software)" : adapter[2].str() + " (NVENC)";
  const struct {
    std::string stream;
    std::vector<std::string> lines;
  } cases[] = {
      {"0", {"video 0 (mpeg4): transcoded to H.264", "video 1 (mpeg4): not carried over",
             "audio 2 (flac, 44100 Hz, mono): encoded to AAC 160 kbit/s, mono",
             "subtitle 3 (subrip): not carried over"}},
      {"1", {"video 0 (mpeg4): not carried over", "video 1 (mpeg4): transcoded to H.264",
             "audio 2 (flac, 44100 Hz, mono): encoded to AAC 160 kbit/s, mono",
             "subtitle 3 (subrip): not carried over"}},
  };
  for (const auto& c : cases) {
    const std::string out = File("streams" + c.stream + ".mp4");
    const CliResult r = Run({"--stream", c.stream, in, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.err);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("vandrel: " + in + " -> " + out + ": MP4, H.264 High by " + encoder + ", ", 0), 0u)
        << line;
    for (const std::string& expected : c.lines) {
      std::getline(lines, line);
      EXPECT_EQ(line, "vandrel: " + expected);
    }
  }
}

// The first line says what the output does about the source's orientation and its tone
// curve; an ordinary source gets no such words.
TEST_F(CliTest, FirstLineSaysWhatBecomesOfRotationAndHdr) {
  const std::string plain = File("plain.mp4");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "0.4",
                         "-c:v", "libx264", "-preset", "ultrafast", plain}));
  const std::string turned = File("turned.mp4");
  ASSERT_TRUE(RunFfmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned}));
  const std::string hdr = File("hdr.mkv");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "0.4",
                         "-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-color_primaries",
                         "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc",
                         "-x265-params", "log-level=error", hdr}));
  const struct {
    std::string input;
    std::string ending;  // of the first line
  } cases[] = {{plain, "max 6 Mbit/s"},
               {turned, "max 6 Mbit/s, rotated 90° counter-clockwise"},
               {hdr, "max 6 Mbit/s, HDR10 tone values kept, 8-bit"}};
  int run = 0;
  for (const auto& c : cases) {
    // The peak is given, so that the line's end does not depend on the size-scaled default.
    const CliResult r =
        Run({"--maxrate", "6M", c.input, File("shown" + std::to_string(run++) + ".mkv")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_TRUE(first.size() >= c.ending.size() &&
                first.compare(first.size() - c.ending.size(), c.ending.size(), c.ending) == 0)
        << first;
  }
}

TEST_F(CliTest, ProgressOnAPipeIsPlainFlushedLines) {
  setenv("VANDREL_PROGRESS_INTERVAL", "0.2", 1);
  const auto r = RunProgram({kCli, "--size", "320x176", PacedClip(), File("p.mp4")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
  EXPECT_EQ(r.output.find('\033'), std::string::npos);
  const std::regex line(R"(vandrel: progress +(\d+)%  \d\d:\d\d elapsed  ETA (\d\d:\d\d|--:--)( +\d+ fps)?\n)");
  int lines = 0;
  int previous = -1;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line);
       it != std::sregex_iterator(); ++it, ++lines) {
    const int percent = std::stoi((*it)[1]);
    EXPECT_GE(percent, previous);
    previous = percent;
  }
  EXPECT_GE(lines, 2) << r.output;
}

TEST_F(CliTest, ProgressOnATerminalIsOneLineRedrawnInPlace) {
  const std::string seen =
      RunOnTerminal({kCli, "--size", "320x176", PacedClip(), File("t.mp4")}).err;
  // Several redraws of one line, each cleared to its end, ending at 100 % and a newline.
  const std::regex redraw(R"re(\r +(\d+)% \[[#.]+\]  \d\d:\d\d elapsed  ETA )re");
  int redraws = 0;
  for (auto it = std::sregex_iterator(seen.begin(), seen.end(), redraw);
       it != std::sregex_iterator(); ++it) {
    ++redraws;
  }
  EXPECT_GE(redraws, 3) << seen;
  EXPECT_NE(seen.find("100% [####"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\033[K"), std::string::npos);
  EXPECT_EQ(seen.find("vandrel: progress"), std::string::npos);  // no plain lines
  EXPECT_NE(seen.find("done: "), std::string::npos) << seen;
}

TEST_F(CliTest, VerbosityRaisesTheLibraryLogUnlessTheUserSetIt) {
  const CliResult quiet = Run({ShortClip(), File("a.mp4")});
  EXPECT_EQ(quiet.err.find("[+++TET:"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("Input #0"), std::string::npos) << quiet.err;  // FFmpeg's dump
  // A quiet run that succeeds says nothing at all, not even the encoder's own banner
  // ("[libx264 @ ...] 264 - core ...", printed when the encoder opens).
  const CliResult silent = Run({"-q", ShortClip(), File("q.mp4")});
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.err, "");
  const CliResult verbose = Run({"-v", ShortClip(), File("b.mp4")});
  EXPECT_NE(verbose.err.find("[+++TET:"), std::string::npos) << verbose.err;
  const CliResult pinned = Run({"-vv", ShortClip(), File("c.mp4")}, {"ORVANE_LOG_LEVEL=3"});
  EXPECT_EQ(pinned.exitCode, 0);
  EXPECT_EQ(pinned.err.find("[+++TET:"), std::string::npos) << pinned.err;
}

TEST_F(CliTest, HelpVersionAndGpuInfo) {
  const CliResult help = Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("Usage: vandrel [options] INPUT OUTPUT"), std::string::npos);
  EXPECT_NE(help.out.find("Examples:"), std::string::npos);
  const CliResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("vandrel 1.", 0), 0u) << version.out;
  const CliResult gpu = Run({"--gpu-info"});
  EXPECT_EQ(gpu.exitCode, 0) << gpu.err;
  EXPECT_NE(gpu.out.find("H.264 encoder available: yes"), std::string::npos) << gpu.out;
  EXPECT_NE(gpu.out.find("Fastest adapter: "), std::string::npos) << gpu.out;
  const CliResult json = Run({"--gpu-info", "--json"});
  EXPECT_TRUE(std::regex_match(json.out, std::regex(R"(\{"available":true,"adapter":(".*"|null),"score":\d+\}\n)")))
      << json.out;
}

// Progress of at least `percent` (below 100) in what the command printed so far.
bool ProgressReached(const std::string& err, int percent) {
  const std::regex progress(R"(progress +(\d+)%)");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), progress);
       it != std::sregex_iterator(); ++it) {
    if (std::stoi((*it)[1]) >= percent) return true;
  }
  return false;
}

// Interrupting a transcode: the output is closed with its trailer and decodes cleanly. (A
// second signal during the stop ends the command at once: CliSignalWatcher tests that.)
TEST_F(CliTest, CliSignalsStopCleanly) {
  const struct {
    std::vector<int> signals;
    int exitCode;
    std::string name;
    bool existing;  // the output exists (and -y allows replacing it)
  } cases[] = {{{SIGINT}, 130, "SIGINT", false},
               {{SIGTERM}, 143, "SIGTERM", true},
               {{SIGHUP}, 129, "SIGHUP", false}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " x" + std::to_string(c.signals.size()));
    // MP4 is the strict case: without its trailer the file does not play at all.
    const std::string out = File("stopped" + std::to_string(run++) + ".mp4");
    if (c.existing) Precious(fs::path(out).filename());
    CliProcess process({kCli, "--json", "-y", PacedClip(), out}, dir_.path(),
                       {"VANDREL_PROGRESS_INTERVAL=0.1"});
    // Interrupt once a few percent are done.
    ASSERT_TRUE(process.WaitForError([](const std::string& err) { return ProgressReached(err, 3); },
                                     cli_test::kPatience))
        << process.ErrorSoFar();
    for (const int s : c.signals) process.Signal(s);
    const CliResult r = process.Wait();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find("is closed and plays"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"meaning\":\"interrupted\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"interrupted\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"signal\":\"" + c.name + "\""), std::string::npos) << r.out;
    EXPECT_TRUE(DecodesCleanly(out));
    const int frames = std::stoi(Probe(out)["stream.nb_read_frames"]);
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 450);
  }
}

// A command started with SIGINT ignored (under nohup, or as a background job of a script)
// keeps it ignored: the Ctrl-C meant for the terminal's foreground job does not stop it.
TEST_F(CliTest, CliSignalsKeepAnInheritedIgnoredInterrupt) {
  const std::string out = File("ignored.mp4");
  CliProcess process({"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", kCli, "--json",
                      PacedClip(), out},
                     dir_.path(), {"VANDREL_PROGRESS_INTERVAL=0.1"});
  const auto reached = [](int percent) {
    return [percent](const std::string& err) { return ProgressReached(err, percent); };
  };
  ASSERT_TRUE(process.WaitForError(reached(3), cli_test::kPatience)) << process.ErrorSoFar();
  process.Signal(SIGINT);
  // The transcode goes on after it; SIGTERM, not ignored, still stops it.
  ASSERT_TRUE(process.WaitForError(reached(20), cli_test::kPatience)) << process.ErrorSoFar();
  process.Signal(SIGTERM);
  const CliResult r = process.Wait();
  EXPECT_EQ(r.exitCode, 143) << r.err;
  EXPECT_NE(r.out.find("\"signal\":\"SIGTERM\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("SIGINT"), std::string::npos) << r.err;
  EXPECT_TRUE(DecodesCleanly(out));
}

// A copied sound packet whose time repeats the one before (a DVD's and a broadcast's glitch)
// follows it: the sound goes on to the end, and FFmpeg's muxer has nothing to say about it.
TEST_F(CliTest, ARepeatedSoundTimeIsMendedQuietly) {
  const std::string in = File("repeat.mkv");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
                         "sine=sample_rate=48000", "-t", "4", "-c:v", "mpeg4", "-c:a", "aac",
                         "-bsf:a", "setts=ts='if(eq(N\\,100)\\,PREV_INDTS\\,DTS)'", in}));
  for (const char* container : {"mp4", "mkv"}) {
    SCOPED_TRACE(container);
    const std::string out = File(std::string("mended.") + container);
    const CliResult r = Run({"-y", "--audio", "copy", in, out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("non monotonically increasing dts"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("left out"), std::string::npos) << r.err;
    const ProgramResult probe =
        RunProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                    "packet=pts_time", "-of", "csv=p=0", out});
    int packets = 0;
    for (const char c : probe.output) packets += c == '\n';
    EXPECT_GE(packets, 4 * 48000 / 1024);  // every packet of the 4 s
  }
}

// Part of the source: --start and --duration in pictures keep exactly that many, the first
// line says the range, and the JSON object tells it.
TEST_F(CliTest, RangeKeepsThePicturesAskedForAndSaysSo) {
  const std::string out = File("part.mkv");
  const CliResult r = Run({"--json", "--start", "12f", "--duration", "20f", ShortClip(), out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Probe(out)["stream.nb_read_frames"], "20");
  // Pictures 12 to 31 of 25 a second: cut halfway before each end.
  EXPECT_NE(r.err.find("range 0.460 s to 1.260 s (0.800 s) of 2.000 s"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(R"("range":{"start_seconds":0.460000,"end_seconds":1.260000}})"),
            std::string::npos)
      << r.out;
  const CliResult open = Run({"--json", "-y", "--start", "1.5", ShortClip(), out});
  ASSERT_EQ(open.exitCode, 0) << open.err;
  EXPECT_EQ(Probe(out)["stream.nb_read_frames"], "12");  // 1.52 s to 1.96 s
  EXPECT_NE(open.out.find(R"("range":{"start_seconds":1.500000,"end_seconds":null}})"),
            std::string::npos)
      << open.out;
}

// --parallel: segments joined into the output the command stages, with every picture once
// and nothing left beside it.
TEST_F(CliTest, ParallelSegmentsGiveOneStreamsPictures) {
  const std::string one = File("one.mkv");
  const std::string parallel = File("parallel.mkv");
  ASSERT_EQ(Run({"--parallel", "off", LongClip(), one}).exitCode, 0);
  const CliResult r = Run({"-v", "--parallel", "3", LongClip(), parallel});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Parallel: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("One stream"), std::string::npos) << r.err;
  EXPECT_EQ(Probe(parallel)["stream.nb_read_frames"], Probe(one)["stream.nb_read_frames"]);
  EXPECT_TRUE(DecodesCleanly(parallel));
  EXPECT_TRUE(Leftovers().empty());
  const CliResult bad = Run({"--parallel", "300", LongClip(), File("bad.mkv")});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("invalid value '300' for --parallel"), std::string::npos) << bad.err;
}

// Without --parallel the command asks for auto: segments where the CPUs warrant two
// workers (here 6 CPUs, 3 per encoder at 240 lines), one stream with the reason where they
// do not, and never with --parallel off.
TEST_F(CliTest, ParallelAutoIsTheDefault) {
  const std::string clip = File("eight.mkv");
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "8",
                         "-c:v", "mpeg4", "-q:v", "8", clip}));
  const struct {
    std::vector<std::string> options;
    const char* threads;
    const char* said;  // in the log
  } rows[] = {
      {{}, "6", "Parallel: "},
      {{}, "5", "One stream: the source cannot be cut in segments: auto finds one encoder"},
      {{"--parallel", "auto"}, "6", "Parallel: "},
      {{"--parallel", "off"}, "6", nullptr},
  };
  int n = 0;
  for (const auto& row : rows) {
    std::vector<std::string> args{"-v"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const std::string out = File("out" + std::to_string(n++) + ".mp4");
    args.insert(args.end(), {clip, out});
    const CliResult r = Run(args, {std::string("VANDREL_THREADS=") + row.threads});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (row.said != nullptr) {
      EXPECT_NE(r.err.find(row.said), std::string::npos) << row.threads << ": " << r.err;
    } else {
      EXPECT_EQ(r.err.find("Parallel: "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("One stream"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Probe(out)["stream.nb_read_frames"], "201");
  }
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
