// MP4 layouts: the index in front (mp4.faststart) with the same pictures as the normal
// file, and fragmented MP4 (mp4.fragmented), which survives a SIGKILL mid-job where the
// normal file does not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/PacedFifo.h"
#include "extension/ExtensionSupport.h"
#include "transcoder/ClipSupport.h"

using extension_test::Box;
using extension_test::BoxOrder;
using extension_test::ChildProcess;
using extension_test::TopLevelBoxes;
using extension_test::Transcoder;
using testing_support::PacedFifo;
using testing_support::RunProgram;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;

namespace {

// The decoded pictures, one line each (stream, times, size, MD5), without the header.
std::string Pictures(const std::string& file) {
  const auto r =
      RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "framemd5", "-"});
  if (r.exitCode != 0) return "ffmpeg failed: " + r.output;
  std::istringstream lines(r.output);
  std::string pictures;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') pictures += line + "\n";
  }
  return pictures;
}

uint64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

int CompleteFragments(const std::string& path) {
  int fragments = 0;
  const std::vector<Box> boxes = TopLevelBoxes(path);
  for (size_t i = 0; i + 1 < boxes.size(); ++i) {
    if (boxes[i].type == "moof" && boxes[i + 1].type == "mdat") ++fragments;
  }
  return fragments;
}

// The file cut after its last fragment whose moof and mdat are both complete.
void CopyCompleteFragments(const std::string& from, const std::string& to) {
  uint64_t end = 0;
  const std::vector<Box> boxes = TopLevelBoxes(from);
  for (size_t i = 0; i + 1 < boxes.size(); ++i) {
    if (boxes[i].type == "moof" && boxes[i + 1].type == "mdat")
      end = boxes[i + 1].offset + boxes[i + 1].size;
  }
  std::filesystem::copy_file(from, to);
  std::filesystem::resize_file(to, end);
}

// Waits until `ready` holds or `host` has ended; there is no time limit of its own (ctest's
// bounds the test), as the pace of the input decides how long it takes.
template <class Condition>
void WaitUntil(ChildProcess& host, Condition ready) {
  while (!ready() && host.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(Mp4Layout, FaststartPutsTheIndexFirstAndKeepsThePictures) {
  // The encodes are compared picture for picture: one encoder thread, as libx264's frame
  // threads code pictures of so few rows differently from run to run.
  const ScopedEnv oneThread("VANDREL_THREADS", "1");
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mkv"), "320x240", "2"));
  Transcoder t;
  ASSERT_NE(t.extension, nullptr);
  ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File("normal.mp4")), 0);
  ASSERT_EQ(t.extension->SetOptionBool("mp4.faststart", true), VANDREL_EXT_OK);
  ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File("faststart.mp4")), 0);
  EXPECT_EQ(BoxOrder(dir.File("normal.mp4")), "ftyp free mdat moov");
  EXPECT_EQ(BoxOrder(dir.File("faststart.mp4")), "ftyp moov free mdat");
  const std::string pictures = Pictures(dir.File("normal.mp4"));
  EXPECT_EQ(std::count(pictures.begin(), pictures.end(), '\n'), 51);
  EXPECT_EQ(Pictures(dir.File("faststart.mp4")), pictures);
  // A colon in a relative path names no protocol, also when the pictures are moved.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const int32_t colonStatus = t.Run("in.mkv", "fast:start.mp4");
  std::filesystem::current_path(previous);
  ASSERT_EQ(colonStatus, 0);
  EXPECT_EQ(Pictures(dir.File("fast:start.mp4")), pictures);
  // Matroska has no index to move: the option leaves it alone.
  ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File("faststart.mkv"), 1), 0);
  EXPECT_TRUE(clip_support::DecodesCleanly(dir.File("faststart.mkv")));
}

TEST(Mp4Layout, FragmentedFileStartsWithTheIndexAndEndsComplete) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mkv"), "320x240", "3"));
  Transcoder t;
  ASSERT_NE(t.extension, nullptr);
  ASSERT_EQ(t.extension->SetOptionBool("mp4.fragmented", true), VANDREL_EXT_OK);
  ASSERT_EQ(t.Run(dir.File("in.mkv"), dir.File("out.mp4")), 0);
  const std::string order = BoxOrder(dir.File("out.mp4"));
  EXPECT_EQ(order.rfind("ftyp moov moof mdat moof mdat moof mdat", 0), 0u) << order;
  EXPECT_TRUE(clip_support::DecodesCleanly(dir.File("out.mp4")));
  EXPECT_EQ(clip_support::CountFrames(dir.File("out.mp4")), 76);
}

// The job reads a clip paced over 12 s, so it is still running when the test kills it:
// the fragmented file once it holds three complete fragments, the normal file once it is
// as large as the fragmented one was. The clip is noisy, so that the normal file, written
// in large blocks, soon grows that large.
TEST(Mp4Layout, SigkillLeavesFragmentedPlayableAndNormalNot) {
  ScratchDir dir;
  ASSERT_TRUE(clip_support::MakeClip(dir.File("in.mkv"), "640x360", "12", "libx264",
                                     {"-vf", "noise=alls=12:allf=t"}));
  uint64_t killedAt = 0;
  for (const bool fragmented : {true, false}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "normal");
    const std::string name = fragmented ? "fragmented" : "normal";
    const std::string out = dir.File(name + ".mp4");
    PacedFifo input(dir.File(name + ".fifo"), dir.File("in.mkv"), 12.0, 0);
    ChildProcess host(extension_test::HostCommand(
        {EXTENSION_HOST, VANDREL_LIBRARY, input.path(), out, "size=640x352",
         std::string("mp4.fragmented=") + (fragmented ? "true" : "false")}));
    ASSERT_TRUE(host.Running());
    if (fragmented) {
      WaitUntil(host, [&] { return CompleteFragments(out) >= 3; });
      killedAt = FileSize(out);
    } else {
      WaitUntil(host, [&] { return FileSize(out) >= killedAt; });
    }
    ASSERT_TRUE(host.Kill()) << "the job ended before the kill";
    if (fragmented) {
      CopyCompleteFragments(out, dir.File("complete.mp4"));
      EXPECT_TRUE(clip_support::DecodesCleanly(dir.File("complete.mp4")));
      const int complete = clip_support::CountFrames(dir.File("complete.mp4"));
      EXPECT_GT(complete, 25);
      EXPECT_GE(clip_support::CountFrames(out), complete);
    } else {
      EXPECT_LE(clip_support::CountFrames(out), 0);
      EXPECT_FALSE(clip_support::DecodesCleanly(out));
    }
  }
}

}  // namespace
