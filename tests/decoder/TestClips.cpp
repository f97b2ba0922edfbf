/*
 * Makes the clips the decoder tests read and asks ffprobe for the values they are compared with. A
 * clip is made when first asked for, in a scratch folder shared by the whole process, and its path
 * is remembered for later calls. Ordinary clips come from a table of ffmpeg arguments; two need
 * more work, one having its codec name patched and one being joined from several streams.
 */
#include "TestClips.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "common/TestSupport.h"

namespace decoder_test {

namespace {

using Args = std::vector<std::string>;

const std::string kVideo320 = "testsrc2=size=320x240:rate=25";
const std::string kVideo64 = "testsrc2=size=64x48:rate=25";

// The clips made by one ffmpeg run each; the output path is appended.
const std::map<std::string, Args>& Recipes() {
  // Built on the first call from the two strings above, so it must not be reached before this
  // file's globals exist. In audio_first.mkv the mapping puts the audio at index 0 and the video
  // at 1. The two streams of two_video.mkv get their lengths, 25 and 50 pictures, in the sources
  // because one -t would cut both alike. In raw_aspect.mkv 16:9 over 64 x 48 gives a sample aspect
  // of 4:3. Without the timestamp shift, negative_start.mkv keeps its start below zero.
  static const std::map<std::string, Args> recipes = {
      {"bframes.mp4", {"-f", "lavfi", "-i", kVideo320, "-t", "2", "-c:v", "libx264", "-bf", "2",
                       "-pix_fmt", "yuv420p", "-movflags", "+faststart"}},
      {"audio_first.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi",
                           "-i", "sine=frequency=440", "-t", "1", "-map", "1:a", "-map", "0:v",
                           "-c:v", "libx264", "-c:a", "aac"}},
      {"two_video.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-f",
                         "lavfi", "-i", "testsrc=size=96x64:rate=25:duration=2", "-map", "0:v",
                         "-map", "1:v", "-c:v", "libx264", "-bf", "2"}},
      {"audio_only.m4a", {"-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a", "aac"}},
      {"plain.mkv", {"-f", "lavfi", "-i", kVideo64, "-t", "2", "-c:v", "libx264"}},
      {"raw_aspect.mkv", {"-f", "lavfi", "-i", kVideo64, "-t", "1", "-c:v", "rawvideo",
                          "-pix_fmt", "yuv420p", "-aspect", "16:9"}},
      {"negative_start.mkv", {"-f", "lavfi", "-i", kVideo64, "-f", "lavfi", "-i", "sine", "-t",
                              "1", "-c:v", "libx264", "-bf", "0", "-c:a", "libopus",
                              "-avoid_negative_ts", "disabled"}},
      {"frames.mjpeg", {"-f", "lavfi", "-i", kVideo64, "-t", "1", "-c:v", "mjpeg", "-f",
                        "mjpeg"}},
  };
  return recipes;
}

testing_support::ScratchDir& Folder() {
  static testing_support::ScratchDir folder;
  return folder;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Matroska names the codec by a string: the same length keeps the file sound.
bool MakeUnknownCodec(const std::string& path) {
  const std::string source = Folder().File("known_codec.mkv");
  if (!testing_support::RunFfmpeg({"-f", "lavfi", "-i", kVideo64, "-t", "1", "-c:v", "libx264",
                                   source})) {
    return false;
  }
  std::string bytes = ReadFile(source);
  // The name is 15 characters long, as is its replacement, so the element sizes stored in the file
  // still hold.
  const size_t at = bytes.find("V_MPEG4/ISO/AVC");
  if (at == std::string::npos) return false;
  bytes.replace(at, 15, "V_MPEG4/ISO/XYZ");
  WriteFile(path, bytes);
  return true;
}

// Bare H.264 streams joined: the parameter sets change size twice.
bool MakeChanging(const std::string& path) {
  std::string joined;
  for (const char* size : {"320x240", "160x120", "480x360"}) {
    const std::string part = Folder().File(std::string("part_") + size + ".h264");
    if (!testing_support::RunFfmpeg({"-f", "lavfi", "-i",
                                     std::string("testsrc2=size=") + size + ":rate=25", "-t",
                                     "1", "-c:v", "libx264", "-bf", "2", "-f", "h264", part})) {
      return false;
    }
    // Each part begins with its own parameter sets, so plain concatenation gives a readable
    // stream.
    joined += ReadFile(part);
  }
  WriteFile(path, joined);
  return true;
}

bool Make(const std::string& name, const std::string& path) {
  if (name == "unknown_codec.mkv") return MakeUnknownCodec(path);
  if (name == "changing.h264") return MakeChanging(path);
  const auto recipe = Recipes().find(name);
  if (recipe == Recipes().end()) return false;
  // The table is constant, so the arguments are copied before the output path goes on the end,
  // where ffmpeg expects it.
  Args args = recipe->second;
  args.push_back(path);
  return testing_support::RunFfmpeg(args);
}

}  // namespace

// The returned reference stays valid for later calls, since a std::map does not move its entries
// when it grows and none is erased here.
const std::string& Clip(const std::string& name) {
  static std::map<std::string, std::string> made;
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = Folder().File(name);
  // The failure does not stop the test, and the path is remembered all the same, so a clip that
  // cannot be made is tried and reported once.
  if (!Make(name, path)) ADD_FAILURE() << "could not make the clip " << name;
  return made.emplace(name, path).first->second;
}

// `videoStream` counts video streams only: 1 is the second one, whatever its index in the file.
// Gives -1 when ffprobe prints nothing.
int64_t ProbeFrameCount(const std::string& path, int videoStream) {
  const std::string value = ProbeValue(path, "stream=nb_read_frames",
                                       "v:" + std::to_string(videoStream));
  return value.empty() ? -1 : std::stoll(value);
}

std::string ProbeValue(const std::string& path, const std::string& entry,
                       const std::string& streams) {
  Args argv{"ffprobe", "-v", "error"};
  // Counting makes ffprobe decode the whole stream, so it is asked for only when that entry is
  // wanted.
  if (entry == "stream=nb_read_frames") argv.push_back("-count_frames");
  if (!streams.empty()) argv.insert(argv.end(), {"-select_streams", streams});
  // The output options drop section wrappers and keys, leaving a bare value such as 25 or N/A;
  // several matching streams give one line each.
  argv.insert(argv.end(), {"-show_entries", entry, "-of", "default=nw=1:nk=1", path});
  std::string output = testing_support::RunProgram(argv).output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace decoder_test
