// Where the vandrel command's video goes and what happens to the files on the way, run as a
// subprocess: standard output that is a file or a pipe nobody reads, FIFOs on either side,
// another run taking the output's name, a job killed halfway, a file size limit, links, and
// a --json report that cannot be written. Every output is checked by FFmpeg's tools.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "CliFixture.h"
#include "CliProcess.h"
#include "common/TestSupport.h"

namespace {

using cli_test::CliProcess;
using cli_test::CliResult;
using testing_support::ProgramResult;
using testing_support::RunProgram;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kCli = VANDREL_CLI;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The pictures of a file's first video stream as ffprobe counts them ("" when none).
std::string Pictures(const std::string& path) {
  const ProgramResult r =
      RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path});
  return r.output.substr(0, r.output.find('\n'));
}

// A FIFO at `path` that a thread of the test writes `bytes` into once, as `cat f > fifo`
// does; whether every byte went in tells that the command read the FIFO to its end.
class OnceWriter {
 public:
  OnceWriter(const std::string& path, std::string bytes) : path_(path), bytes_(std::move(bytes)) {
    signal(SIGPIPE, SIG_IGN);  // a reader that leaves early is an EPIPE, not the test's end
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this] { Write(); });
  }
  ~OnceWriter() {
    // A reader that never came: the writer's open returns once this end is open.
    const int unblock = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (unblock >= 0) close(unblock);
  }
  bool WroteAll() {
    thread_.join();
    thread_ = std::thread([] {});
    return wroteAll_;
  }

 private:
  void Write() {
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t at = 0;
    while (at < bytes_.size()) {
      const ssize_t n = write(fd, bytes_.data() + at, bytes_.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
    wroteAll_ = at == bytes_.size();
  }

  std::string path_;
  std::string bytes_;
  std::atomic<bool> wroteAll_{false};
  std::thread thread_;
};

// A FIFO at `path` whose reader has stopped: its read end is open and never read, and its
// pipe, shrunk to one page, is full from the start, so that every write to it waits.
class FullFifo {
 public:
  explicit FullFifo(const std::string& path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int size = fcntl(writer, F_SETPIPE_SZ, 4096);
    EXPECT_GT(size, 0);
    const std::string page(static_cast<size_t>(std::max(size, 0)), 'x');
    EXPECT_EQ(write(writer, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    close(writer);
  }
  ~FullFifo() { close(reader_); }
  FullFifo(const FullFifo&) = delete;
  FullFifo& operator=(const FullFifo&) = delete;

 private:
  int reader_ = -1;
};

// A FIFO at `path` that a thread of the test reads to its end, as `cat fifo > f` does,
// keeping what it read.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this] { Read(); });
  }
  ~FifoReader() {
    // A writer that never came: the reader's open returns once this end is open.
    const int unblock = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (thread_.joinable()) thread_.join();
    if (unblock >= 0) close(unblock);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  size_t BytesRead() const { return read_.load(); }
  // Waits for the writer's end and gives what was read.
  std::string Take() {
    thread_.join();
    return bytes_;
  }

 private:
  void Read() {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
      bytes_.append(chunk, static_cast<size_t>(n));
      read_ += static_cast<size_t>(n);
    }
    close(fd);
  }

  std::string path_;
  std::string bytes_;
  std::atomic<size_t> read_{0};
  std::thread thread_;
};

// What the descriptors of process `pid` lead to ("/tmp/.../out.fifo", "pipe:[123]").
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code gone;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(fd.path(), unreadable);
    if (!unreadable) targets.push_back(target.string());
  }
  return targets;
}

class CliOutputTest : public cli_test::CliFixture {
 protected:
  // What the command makes of `input` written to a plain file: the pictures to expect.
  std::string DirectPictures(const std::string& input, const std::string& output) {
    EXPECT_EQ(RunProgram({kCli, "-q", "-y", input, output}).exitCode, 0);
    return Pictures(output);
  }

  // 2 s of 320x240 at 25 fps (50 pictures).
  std::string Clip() {
    if (const std::string path = File("clip.mkv"); fs::exists(path)) return path;
    return LavfiClip("clip.mkv", "testsrc2=size=320x240:rate=25",
                     {"-t", "2", "-c:v", "mpeg4", "-q:v", "4"});
  }

  // 12 s of 320x240 (300 pictures), delivered through a FIFO over `seconds`. Each call
  // makes a FIFO of its own.
  std::string Paced(double seconds) {
    std::string clip = File("long.mkv");
    if (!fs::exists(clip)) {
      clip = LavfiClip("long.mkv", "testsrc2=size=320x240:rate=25",
                       {"-t", "12", "-c:v", "mpeg4", "-q:v", "4"});
    }
    return PacedPipe(clip, seconds);
  }

  // Runs `command` (a bash script whose $1 is the program) in the folder.
  ProgramResult Shell(const std::string& command) {
    return RunProgram({"bash", "-c", "cd \"$2\" && " + command, "outputs", kCli, dir_.path()});
  }
};


// Standard output that is a file is written through the descriptor the shell opened, at
// its offset: `>>` appends to what the file held, and what the shell writes before and after
// stays before and after the video, which decodes to the same pictures as a named output.
TEST_F(CliOutputTest, StandardOutputThatIsAFileKeepsItsOffset) {
  const std::string clip = Clip();
  const std::string pictures = DirectPictures(clip, File("direct.mkv"));
  ASSERT_NE(pictures, "");
  const struct {
    std::string script;  // writes `framed` in the folder
    std::string head, tail;
    std::string extension;
  } cases[] = {
      {"printf 'precious\\n' > framed && \"$1\" -q --format mkv clip.mkv - >> framed",
       "precious\n", "", ".mkv"},
      {"printf 'precious\\n' > framed && \"$1\" -q --format mp4 clip.mkv - >> framed",
       "precious\n", "", ".mp4"},
      {"{ echo head; \"$1\" -q --format mkv clip.mkv -; echo tail; } > framed", "head\n",
       "tail\n", ".mkv"},
      {"printf 'precious\\n' > framed && \"$1\" -q --format mkv clip.mkv /dev/stdout >> framed",
       "precious\n", "", ".mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ProgramResult r = Shell(c.script);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = ReadBytes(File("framed"));
    ASSERT_GT(bytes.size(), c.head.size() + c.tail.size() + 1000);
    EXPECT_EQ(bytes.substr(0, c.head.size()), c.head);
    EXPECT_EQ(bytes.substr(bytes.size() - c.tail.size()), c.tail);
    const std::string video = File("video" + c.extension);
    WriteBytes(video, bytes.substr(c.head.size(), bytes.size() - c.head.size() - c.tail.size()));
    EXPECT_EQ(Pictures(video), pictures);
  }
}

// A named FIFO as INPUT, written once by an ordinary writer (`cat in.mkv > fifo`): read
// once, to its end, with the same pictures as the file itself.
TEST_F(CliOutputTest, FifoInputWithAnOrdinaryWriterIsReadOnce) {
  const std::string clip = Clip();
  ASSERT_EQ(RunProgram({kCli, "-q", clip, File("direct.mkv")}).exitCode, 0);
  OnceWriter writer(File("in.fifo"), ReadBytes(clip));
  // A command that opens the FIFO a second time waits there for a writer that has gone.
  CliProcess process({kCli, "-q", "-y", File("in.fifo"), File("out.mkv")}, dir_.path());
  ASSERT_TRUE(process.Ended(cli_test::kPatience)) << "waiting for a second writer";
  const CliResult r = process.Wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(writer.WroteAll()) << "the command left the FIFO before its end";
  EXPECT_EQ(Pictures(File("out.mkv")), Pictures(File("direct.mkv")));
}

// An output nobody reads, as a named FIFO and as standard output on one: SIGTERM ends the
// command (the job, or the command's relay of standard output, gives the output up, and
// the run fails with status 6) instead of leaving it waiting for the reader. The signal
// comes once the library has opened its output, whose first write then waits whatever the
// speed of the machine.
TEST_F(CliOutputTest, CliSignalsStopACommandWhoseOutputNobodyReads) {
  const std::string clip = Clip();
  for (const bool standardOutput : {false, true}) {
    SCOPED_TRACE(standardOutput ? "standard output" : "named FIFO");
    const std::string fifo = File(standardOutput ? "stdout.fifo" : "out.fifo");
    const FullFifo output(fifo);
    CliProcess process(
        standardOutput
            ? std::vector<std::string>{"/bin/bash", "-c",
                                       "exec \"$0\" --format mkv \"$1\" - > \"$2\"", kCli, clip,
                                       fifo}
            : std::vector<std::string>{kCli, "--format", "mkv", clip, fifo},
        dir_.path());
    // The library has opened the FIFO itself, or the pipe to the command's relay (which
    // then has three descriptors: the relay's two and the library's).
    const auto opened = [&] {
      std::map<std::string, int> links;
      for (const std::string& target : OpenFiles(process.pid())) ++links[target];
      if (!standardOutput) return links.count(fifo) > 0;
      for (const auto& [target, count] : links) {
        if (target.rfind("pipe:", 0) == 0 && count >= 3) return true;
      }
      return false;
    };
    while (!opened()) {
      if (process.Ended(std::chrono::milliseconds(20))) {
        const CliResult early = process.Wait();
        FAIL() << "ended early (" << early.exitCode << "): " << early.err;
      }
    }
    process.Signal(SIGTERM);
    ASSERT_TRUE(process.Ended(cli_test::kPatience)) << "SIGTERM did not end the command";
    const CliResult r = process.Wait();
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("SIGTERM received"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopping on SIGTERM"), std::string::npos) << r.err;
  }
}

// A FIFO as OUTPUT has no size to tell what went into it: the result line says so rather
// than "no output was written" or "0 bytes", for a finished job and for a stopped one,
// whose reader got a video that plays up to the stop.
TEST_F(CliOutputTest, ResultLineOfAFifoOutputSaysWhatIsKnown) {
  {
    FifoReader reader(File("done.fifo"));
    const ProgramResult r = RunProgram({kCli, "--format", "mkv", Clip(), File("done.fifo")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("done: " + File("done.fifo") + ", not a regular file in "),
              std::string::npos)
        << r.output;
    EXPECT_GT(reader.Take().size(), 0u);
  }
  FifoReader reader(File("stopped.fifo"));
  CliProcess process({kCli, "--format", "mkv", Paced(20.0), File("stopped.fifo")}, dir_.path());
  // Some pictures have gone through (the header alone is a few hundred bytes).
  while (reader.BytesRead() < 20000) {
    if (process.Ended(std::chrono::milliseconds(20))) {
      const CliResult early = process.Wait();
      FAIL() << "ended early (" << early.exitCode << "): " << early.err;
    }
  }
  process.Signal(SIGINT);
  ASSERT_TRUE(process.Ended(std::chrono::seconds(60))) << "SIGINT did not end the command";
  const CliResult r = process.Wait();
  EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
  EXPECT_NE(r.err.find(File("stopped.fifo") + " is not a regular file: what reached it ends there"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("no output was written"), std::string::npos) << r.err;
  std::ofstream(File("got.mkv"), std::ios::binary) << reader.Take();
  EXPECT_GT(std::stoi("0" + Pictures(File("got.mkv"))), 0);
}

// Two runs without -y writing one new name: the one that ends second finds the other's
// file there and leaves it, keeping its own finished file under its temporary name and
// saying so (status 2, as for an output that exists). With -y it replaces it.
TEST_F(CliOutputTest, AFileThatAppearsWhileTheJobRunsIsNotReplacedWithoutLeave) {
  Paced(2.0);  // makes the long clip
  const std::string pictures = DirectPictures(File("long.mkv"), File("direct.mkv"));
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-y" : "without -y");
    const std::string out = File(overwrite ? "allowed.mkv" : "taken.mkv");
    std::vector<std::string> args = {kCli, Paced(2.0), out};
    if (overwrite) args.insert(args.begin() + 1, "-y");
    CliProcess process(args, dir_.path());
    ASSERT_TRUE(process.WaitForError(
        [](const std::string& err) { return err.find(" -> ") != std::string::npos; },
        cli_test::kPatience))
        << process.ErrorSoFar();
    WriteBytes(out, "the other run's file\n");  // as the other run's rename would
    const CliResult r = process.Wait();
    if (overwrite) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(Pictures(out), pictures);
      EXPECT_TRUE(Leftovers().empty());
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(ReadBytes(out), "the other run's file\n");
    EXPECT_NE(r.err.find("appeared while the job ran"), std::string::npos) << r.err;
    const std::vector<std::string> kept = Leftovers();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(r.err.find(kept[0]), std::string::npos) << r.err;
    EXPECT_EQ(Pictures(File(kept[0])), pictures);
    fs::remove(File(kept[0]));
  }
}

// --fragmented writes OUTPUT itself: a job killed outright (SIGKILL, no trailer) leaves
// OUTPUT playable up to its last complete fragment, and no temporary file.
TEST_F(CliOutputTest, FragmentedOutputOfAKilledJobPlaysUpToItsLastFragment) {
  const std::string out = File("killed.mp4");
  CliProcess process({kCli, "--fragmented", Paced(12.0), out}, dir_.path());
  // A few fragments (each at most 1 s) are in the file.
  const auto deadline = Clock::now() + cli_test::kPatience;
  while (Clock::now() < deadline && !(fs::exists(out) && fs::file_size(out) > 100000)) {
    ASSERT_FALSE(process.Ended(std::chrono::milliseconds(50))) << process.ErrorSoFar();
  }
  process.Signal(SIGKILL);
  process.Wait();
  ASSERT_TRUE(fs::exists(out));
  EXPECT_TRUE(Leftovers().empty());
  const int pictures = std::stoi("0" + Pictures(out));
  EXPECT_GT(pictures, 25);
  EXPECT_LT(pictures, 300);
}

// A file size limit (ulimit -f) makes the writes fail: the run ends as on a full disk,
// with status 6 and a message, its temporary file removed and no output made.
TEST_F(CliOutputTest, FileSizeLimitEndsTheRunAsAFullDiskDoes) {
  Clip();
  const ProgramResult r = Shell("ulimit -f 16 && exec \"$1\" -y clip.mkv limited.mkv");
  EXPECT_EQ(r.exitCode, 6) << r.output;
  EXPECT_NE(r.output.find("failed: encoding failed"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(File("limited.mkv")));
  EXPECT_TRUE(Leftovers().empty());
}

// A symbolic link at OUTPUT whose file does not exist yet: -y makes that file and keeps
// the link.
TEST_F(CliOutputTest, DanglingLinkAtTheOutputGetsItsFileMade) {
  fs::create_directory(File("takes"));
  fs::create_symlink("takes/final.mkv", File("link.mkv"));
  const ProgramResult r = RunProgram({kCli, "-q", "-y", Clip(), File("link.mkv")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(File("link.mkv")));
  EXPECT_EQ(Pictures(File("takes/final.mkv")), DirectPictures(Clip(), File("direct.mkv")));
}

// With the video on standard output, the --json object (on standard error) counts the
// bytes that went out and lists the streams they hold.
TEST_F(CliOutputTest, JsonReportOfAPipeCountsWhatWentOut) {
  Clip();
  const ProgramResult r =
      Shell("set -o pipefail; \"$1\" --json --format mkv clip.mkv - 2> report | cat > piped.mkv");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string report = ReadBytes(File("report"));
  std::smatch bytes;
  ASSERT_TRUE(std::regex_search(report, bytes, std::regex(R"("output_bytes":(\d+))"))) << report;
  EXPECT_EQ(std::stoull(bytes[1]), fs::file_size(File("piped.mkv")));
  EXPECT_NE(report.find(R"("streams":[{"index":0,"type":"video","codec":"h264")"),
            std::string::npos)
      << report;
  EXPECT_EQ(Pictures(File("piped.mkv")), DirectPictures(Clip(), File("direct.mkv")));
}

// A --json object that cannot be written (standard output full or closed) fails the run,
// also when the transcode succeeded; the output itself is made.
TEST_F(CliOutputTest, JsonReportThatCannotBeWrittenFailsTheRun) {
  const std::string pictures = DirectPictures(Clip(), File("direct.mkv"));
  for (const std::string redirect : {"> /dev/full", ">&-"}) {
    SCOPED_TRACE(redirect);
    fs::remove(File("reported.mkv"));
    const ProgramResult r = Shell("\"$1\" -q --json -y clip.mkv reported.mkv " + redirect);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("--json report could not be written"), std::string::npos) << r.output;
    EXPECT_EQ(Pictures(File("reported.mkv")), pictures);
  }
}

// In a batch, an input whose output would be the input itself is named as such in the
// table, not as a bad command line.
TEST_F(CliOutputTest, BatchInputThatWouldBeItsOwnOutputSaysSo) {
  fs::create_directory(File("batch"));
  fs::copy_file(Clip(), File("batch/clip.mkv"));
  const ProgramResult r =
      RunProgram({kCli, "--format", "mkv", File("batch/clip.mkv"), "-o", File("batch")});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_TRUE(std::regex_search(
      r.output, std::regex(R"(clip\.mkv +failed: output would be the input itself)")))
      << r.output;
  EXPECT_EQ(Pictures(File("batch/clip.mkv")), "50");
}


// An existing, writable OUTPUT in a folder where no file can be made (here a read-only
// tmpfs, with OUTPUT bind-mounted from a writable one, which needs the right to mount):
// written in place after the overwrite check, and the command says so.
TEST_F(CliOutputTest, UnwritableFolderOnATmpfsIsWrittenInPlace) {
  const std::string folder = File("readonly");
  const std::string out = folder + "/out.mkv";
  const std::string writable = File("writable.mkv");
  fs::create_directory(folder);
  if (mount("vandrel-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  WriteBytes(out, "");
  WriteBytes(writable, "precious\n");
  const bool ready =
      mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
      mount(writable.c_str(), out.c_str(), nullptr, MS_BIND, nullptr) == 0;
  const std::string pictures = ready ? DirectPictures(Clip(), File("direct.mkv")) : "";
  const ProgramResult refused = RunProgram({kCli, "-n", Clip(), out});
  const ProgramResult r = RunProgram({kCli, "-y", Clip(), out});
  const std::string written = Pictures(out);
  umount2(out.c_str(), MNT_DETACH);
  umount2(folder.c_str(), MNT_DETACH);
  ASSERT_TRUE(ready) << std::strerror(errno);
  EXPECT_EQ(refused.exitCode, 2) << refused.output;
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("is not writable: writing " + out + " in place"), std::string::npos)
      << r.output;
  EXPECT_EQ(written, pictures);
  EXPECT_EQ(Pictures(writable), pictures);
}

}  // namespace
