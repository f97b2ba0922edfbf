// The vandrel command on standard input and output (`-`), and on several inputs into one
// folder, run as a subprocess; every output is checked by ffprobe against the same input
// transcoded from a plain file.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "CliFixture.h"
#include "CliProcess.h"
#include "common/PacedFifo.h"
#include "common/TestSupport.h"

namespace {

using cli_test::CliProcess;
using cli_test::CliResult;
using testing_support::PacedFifo;
using testing_support::ProgramResult;
using testing_support::RunFfmpeg;
using testing_support::RunProgram;
namespace fs = std::filesystem;

const std::string kCli = VANDREL_CLI;

// "format_name|pictures" of a file's first video stream, as ffprobe counts them.
std::string FormatAndPictures(const std::string& path) {
  const ProgramResult r =
      RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "format=format_name:stream=nb_read_frames", "-of",
                  "default=noprint_wrappers=1:nokey=1", path});
  std::istringstream lines(r.output);
  std::string pictures, format;
  std::getline(lines, pictures);
  std::getline(lines, format);
  return format + "|" + pictures;
}

std::string Pictures(const std::string& path) {
  const std::string both = FormatAndPictures(path);
  return both.substr(both.find('|') + 1);
}

// The CPU lists ("0-3") of the threads of process `pid`.
std::set<std::string> ThreadCpuLists(pid_t pid) {
  std::set<std::string> lists;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", gone)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) lists.insert(line.substr(line.find(':') + 2));
    }
  }
  return lists;
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The child of this process that runs the command, or -1.
pid_t CommandChild() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state, parent;
    if (stat >> pid >> name >> state >> parent && std::stoi(parent) == getpid() &&
        name == "(vandrel)") {
      return std::stoi(pid);
    }
  }
  return -1;
}

class CliPipesTest : public cli_test::CliFixture {
 protected:
  // 6 s of 320x240 at 25 fps with a key picture every 25, in the container `ffmpegArgs`
  // choose; large enough that the command's look at a pipe reads more than one block.
  std::string Clip(const std::string& name, const std::vector<std::string>& ffmpegArgs) {
    std::vector<std::string> args = {"-t", "6", "-g", "25"};
    args.insert(args.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    return LavfiClip(name, "testsrc2=size=320x240:rate=25", args);
  }

  // Runs `command` (a bash script whose $1 is the program, $2 the folder) in the folder.
  ProgramResult Shell(const std::string& command) {
    return RunProgram({"bash", "-c", "set -o pipefail; cd \"$2\" && " + command, "pipes", kCli,
                       dir_.path()});
  }
};

// `-` on both sides: every input FFmpeg reads without seeking, every output that can be
// written without seeking, and MP4 with its index at the end refused before anything is
// written. The command's look at the pipe must not eat its start: the pictures are those
// of the same input transcoded from its file.
TEST_F(CliPipesTest, StandardInputAndOutputCarryTheWholeVideo) {
  const std::string ts = Clip("in.ts", {"-c:v", "mpeg2video", "-q:v", "4"});
  const std::string mkv = Clip("in.mkv", {"-c:v", "mpeg4", "-q:v", "4"});
  const std::string h264 = Clip("in.h264", {"-c:v", "libx264", "-preset", "ultrafast"});
  const std::string mp4 = Clip("in.mp4", {"-c:v", "mpeg4", "-movflags", "+faststart"});
  const struct {
    std::string input;
    std::string options;
    int exitCode;
    std::string format;  // ffprobe's format name of the output
  } cases[] = {{ts, "--format mkv", 0, "matroska,webm"},
               {mkv, "--format mkv", 0, "matroska,webm"},
               {h264, "--format flv", 0, "flv"},
               {mp4, "--format mp4 --fragmented", 0, "mov,mp4,m4a,3gp,3g2,mj2"},
               {ts, "--format mp4", 2, ""},
               {ts, "--format mp4 --faststart", 2, ""}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fs::path(c.input).filename().string() + " " + c.options);
    const std::string out = "out" + std::to_string(run++);
    const ProgramResult r =
        Shell("cat \"" + c.input + "\" | \"$1\" -q " + c.options + " - - | cat > " + out);
    ASSERT_EQ(r.exitCode, c.exitCode) << r.output;
    if (c.exitCode != 0) {
      EXPECT_NE(r.output.find("cannot be written to a pipe"), std::string::npos) << r.output;
      EXPECT_EQ(fs::file_size(File(out)), 0u);
      continue;
    }
    const ProgramResult direct = RunProgram({kCli, "-q", "-y", c.input, File(out + ".mkv")});
    ASSERT_EQ(direct.exitCode, 0) << direct.output;
    EXPECT_EQ(FormatAndPictures(File(out)), c.format + "|" + Pictures(File(out + ".mkv")));
  }
}

// Standard input read once also when it is named as a path (/dev/stdin on a pipe), and a
// standard output that is a file takes MP4 as any file does.
TEST_F(CliPipesTest, PipeNamedAsAPathIsReadOnceAndAFileOnStandardOutputSeeks) {
  const std::string ts = Clip("in.ts", {"-c:v", "mpeg2video", "-q:v", "4"});
  ASSERT_EQ(RunProgram({kCli, "-q", ts, File("direct.mkv")}).exitCode, 0);
  const ProgramResult named = Shell("cat \"" + ts + "\" | \"$1\" -q /dev/stdin named.mkv");
  ASSERT_EQ(named.exitCode, 0) << named.output;
  EXPECT_EQ(Pictures(File("named.mkv")), Pictures(File("direct.mkv")));
  const ProgramResult file = Shell("cat \"" + ts + "\" | \"$1\" -q --format mp4 - - > file.mp4");
  ASSERT_EQ(file.exitCode, 0) << file.output;
  EXPECT_EQ(FormatAndPictures(File("file.mp4")),
            "mov,mp4,m4a,3gp,3g2,mj2|" + Pictures(File("direct.mkv")));
}

// An input of unknown length on a pipe that the test paces: the progress lines count the
// megabytes read, rising, and the --json object, with the video on standard output, goes
// to standard error.
TEST_F(CliPipesTest, ProgressOfAPipeIsTheBytesRead) {
  const std::string ts = Clip("in.ts", {"-c:v", "mpeg2video", "-q:v", "2"});
  paced_.push_back(std::make_unique<PacedFifo>(File("paced.ts"), ts, 3.0, 0));
  const ProgramResult r = Shell("VANDREL_PROGRESS_INTERVAL=0.1 \"$1\" --json --format mkv - - "
                                "< paced.ts > out.mkv");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::regex line(R"(vandrel: progress +--%  (\d+\.\d) MB read  \d\d:\d\d elapsed\n)");
  std::vector<double> read;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line);
       it != std::sregex_iterator(); ++it) {
    read.push_back(std::stod((*it)[1]));
  }
  ASSERT_GE(read.size(), 3u) << r.output;
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end())) << r.output;
  EXPECT_LT(read.front(), read.back()) << r.output;
  EXPECT_NE(r.output.find("\"meaning\":\"success\""), std::string::npos) << r.output;
  std::ifstream video(File("out.mkv"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(video)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("\"meaning\""), std::string::npos) << "the object went into the video";
  ASSERT_EQ(RunProgram({kCli, "-q", ts, File("direct.mkv")}).exitCode, 0);
  EXPECT_EQ(Pictures(File("out.mkv")), Pictures(File("direct.mkv")));
}

// Three inputs into a folder, the second not a video: the others complete, the broken
// one's status is the command's, the table names all three. With --jobs 2 the two good
// inputs run at once, each on its own part of the CPUs: the first one's input is held
// back until the third has started, so that they overlap on any machine.
TEST_F(CliPipesTest, BatchCompletesTheGoodInputsAndReturnsTheWorstStatus) {
  const std::string clip = Clip("clip.mkv", {"-c:v", "mpeg4", "-q:v", "4"});
  std::ofstream(File("broken.mkv")) << "not a video\n";
  const ProgramResult direct = RunProgram({kCli, "-q", clip, File("direct.flv")});
  ASSERT_EQ(direct.exitCode, 0) << direct.output;
  for (const int jobs : {1, 2}) {
    SCOPED_TRACE("--jobs " + std::to_string(jobs));
    paced_.clear();
    for (const char* name : {"first.mkv", "third.mkv"}) {
      fs::remove(File(name));
      paced_.push_back(std::make_unique<PacedFifo>(File(name), clip, 2.0, 0));
    }
    if (jobs == 2) paced_.front()->Hold();
    const std::string folder = File("out" + std::to_string(jobs));
    CliProcess process({kCli, "--format", "flv", "--jobs", std::to_string(jobs), File("first.mkv"),
                        File("broken.mkv"), File("third.mkv"), "-o", folder},
                       dir_.path());
    // The CPU lists are read while the first is held and the third runs; the first is let
    // go once they show both shares, or once the third has ended. The wait is a watchdog
    // only, as generous as the slowest machine under the sanitizers may need.
    std::set<std::string> cpuLists;
    const bool firstDone = process.WaitForError(
        [&](const std::string& err) {
          const bool thirdStarted = err.find("[3/3] ") != std::string::npos;
          const pid_t child = CommandChild();
          if (child > 0 && thirdStarted) {
            for (const std::string& list : ThreadCpuLists(child)) cpuLists.insert(list);
          }
          const bool thirdEnded = err.find("[3/3] " + File("third.mkv") + ": ") != std::string::npos;
          if (thirdStarted && (cpuLists.size() >= 3 || UsableCpus() < 2 || thirdEnded)) {
            paced_.front()->Release();
          }
          return err.find("[1/3] " + File("first.mkv") + ": done") != std::string::npos;
        },
        std::chrono::seconds(600));
    paced_.front()->Release();  // whatever happened, the command can end
    const CliResult r = process.Wait();
    EXPECT_TRUE(firstDone) << r.err;
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The third starts before the first ends only when two run at once.
    EXPECT_EQ(r.err.find("[3/3] ") < r.err.find("[1/3] " + File("first.mkv") + ": done"), jobs == 2)
        << r.err;
    for (const char* name : {"first", "third"}) {
      EXPECT_EQ(FormatAndPictures(folder + "/" + name + ".flv"),
                FormatAndPictures(File("direct.flv")))
          << name;
    }
    EXPECT_FALSE(fs::exists(folder + "/broken.flv"));
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(broken\.mkv +failed: input could not be opened +- +-\n)")))
        << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(third\.mkv +done +\d\d:\d\d +[\d.]+ kB\n)")))
        << r.err;
    // Each running job's threads keep to a share of the CPUs: two shares beside the whole.
    if (jobs == 2 && UsableCpus() >= 2) {
      EXPECT_GE(cpuLists.size(), 3u) << testing::PrintToString(cpuLists);
    }
  }
}

// A job that fails while it runs (a video codec no decoder knows) and an input refused
// before its job (a song whose only picture is its cover) end neither the batch nor the
// other inputs; the table names all three and the command's status is the worst.
TEST_F(CliPipesTest, BatchGoesOnPastFailedJobsAndSaysWhy) {
  const std::string good = Clip("good.mkv", {"-c:v", "mpeg4"});
  const std::string unknown = Clip("unknown.mkv", {"-c:v", "libx264", "-preset", "ultrafast"});
  {
    std::ifstream in(unknown, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("V_MPEG4/ISO/AVC");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 15, "V_MPEG4/ISO/AVX");
    std::ofstream(unknown, std::ios::binary) << bytes;
  }
  ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=d=1", "-f", "lavfi", "-i",
                         "color=red:s=64x64:d=1", "-map", "0", "-map", "1", "-frames:v", "1",
                         "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic",
                         File("song.mp3")}));
  // A source that ends before its first picture: the library's reason, not "could not be
  // opened".
  const std::string headerOnly = File("header.mkv");
  {
    std::ifstream in(good, std::ios::binary);
    std::string head(1000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(headerOnly, std::ios::binary) << head;
  }
  const std::string folder = File("out");
  const ProgramResult r =
      RunProgram({kCli, unknown, File("song.mp3"), good, headerOnly, "-o", folder});
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_NE(r.output.find("[1/4] " + unknown + ": failed: decoder could not be opened (status 4)"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[2/4] " + File("song.mp3") + ": input " + File("song.mp3") +
                          " has only a cover picture, no video"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[4/4] " + headerOnly + ": failed: no picture could be decoded from "
                          "input " + headerOnly + " (status 2)"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(std::regex_search(
      r.output, std::regex(R"(header\.mkv +failed: no picture could be decoded +\d\d:\d\d +- *\n)")))
      << r.output;
  EXPECT_FALSE(fs::exists(folder + "/header.mp4"));
  EXPECT_TRUE(std::regex_search(
      r.output, std::regex(R"(unknown\.mkv +failed: decoder could not be opened +\d\d:\d\d +- *\n)")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output,
                                std::regex(R"(song\.mp3 +failed: input could not be opened +- +-\n)")))
      << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(good\.mkv +done +\d\d:\d\d +[\d.]+ kB\n)")))
      << r.output;
  EXPECT_EQ(Pictures(folder + "/good.mp4"), "151");  // its 150 pictures, the last once more
  EXPECT_FALSE(fs::exists(folder + "/unknown.mp4"));
}

// A named FIFO among a batch's inputs is opened once, as a single transcode opens it: its
// writer serves one reader, and the job gets every picture the look at it read.
TEST_F(CliPipesTest, BatchReadsANamedFifoOnce) {
  const std::string clip = Clip("clip.mkv", {"-c:v", "mpeg4", "-q:v", "4"});
  ASSERT_EQ(RunProgram({kCli, "-q", clip, File("direct.mkv")}).exitCode, 0);
  paced_.push_back(std::make_unique<PacedFifo>(File("fifo.mkv"), clip, 1.0, 0));
  const std::string folder = File("out");
  const ProgramResult r =
      RunProgram({kCli, "--format", "mkv", File("fifo.mkv"), clip, "-o", folder});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(paced_.back()->Readers(), 1);
  EXPECT_EQ(FormatAndPictures(folder + "/fifo.mkv"), FormatAndPictures(File("direct.mkv")));
  EXPECT_EQ(FormatAndPictures(folder + "/clip.mkv"), FormatAndPictures(File("direct.mkv")));
}

// A second signal ends a batch at once, as it ends a single transcode, also while the
// batch waits for an input (a FIFO no one writes), and removes the temporary file of the
// job that runs meanwhile (fed slowly, so that it is still running on any machine).
TEST_F(CliPipesTest, SecondSignalEndsABatchAtOnce) {
  const std::string clip = Clip("clip.mkv", {"-c:v", "mpeg4", "-q:v", "4"});
  paced_.push_back(std::make_unique<PacedFifo>(File("running.mkv"), clip, 60.0, 0));
  ASSERT_EQ(mkfifo(File("unwritten.mkv").c_str(), 0600), 0);
  const std::string folder = File("out");
  CliProcess process({kCli, "--format", "mkv", "--jobs", "2", File("running.mkv"),
                      File("unwritten.mkv"), "-o", folder},
                     dir_.path());
  ASSERT_TRUE(process.WaitForError(
      [](const std::string& err) { return err.find("[2/2] ") != std::string::npos; },
      std::chrono::seconds(60)))
      << process.ErrorSoFar();
  // The running job has its temporary file and writes into it (a job that has not opened
  // its output yet would make the file again after the signal removed it).
  const auto writing = [&folder] {
    size_t files = 0;
    uintmax_t bytes = 0;
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(folder, gone)) {
      ++files;
      bytes += fs::file_size(entry.path(), gone);
    }
    return files == 1 && bytes > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!writing()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << process.ErrorSoFar();
    if (process.Ended(std::chrono::milliseconds(20))) {
      const CliResult early = process.Wait();
      FAIL() << "ended early (" << early.exitCode << "): " << early.err;
    }
  }
  // Two signals of different kinds: the second cannot merge into the first while pending.
  // Both pending at once, the kernel may run their handlers in either order: the one that
  // runs second names the exit status.
  process.Signal(SIGINT);
  process.Signal(SIGTERM);
  const bool ended = process.Ended(std::chrono::seconds(60));
  if (!ended) process.Signal(SIGKILL);
  const CliResult r = process.Wait();
  ASSERT_TRUE(ended) << r.err;
  EXPECT_TRUE(r.exitCode == 128 + SIGINT || r.exitCode == 128 + SIGTERM) << r.exitCode << r.err;
  EXPECT_NE(r.err.find("second signal received: ending at once; the unfinished temporary "
                       "file is removed"),
            std::string::npos)
      << r.err;
  std::string left;
  for (const auto& entry : fs::directory_iterator(folder)) left += " " + entry.path().string();
  EXPECT_EQ(left, "");
}

}  // namespace
