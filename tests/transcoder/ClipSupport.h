// Small helpers for the transcoder and host tests: source clips made with ffmpeg, UTF-16
// paths, and what ffprobe reports about an output.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/TestSupport.h"

namespace clip_support {

// ASCII and UTF-8 text as UTF-16 (code points up to U+FFFF are enough for the tests).
inline std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += char16_t(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      out += char16_t(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
      i += 2;
    } else {
      out += char16_t(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
      i += 3;
    }
  }
  return out;
}

inline bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// A test picture source of this size, rate and length, encoded with `codec` into `path`.
inline bool MakeClip(const std::string& path, const std::string& size = "320x240",
                     const std::string& seconds = "1", const std::string& codec = "libx264",
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                "-t", seconds, "-c:v", codec, "-pix_fmt", "yuv420p"};
  if (codec == "libx264") args.insert(args.end(), {"-preset", "ultrafast", "-bf", "0"});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(path);
  return testing_support::RunFfmpeg(args);
}

// Replaces every occurrence of `from` by `to` (same length) in a file's bytes.
inline bool PatchFile(const std::string& path, const std::string& from, const std::string& to) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  bool found = false;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
    bytes.replace(at, from.size(), to);
    found = true;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return found && from.size() == to.size();
}

// ffprobe's answer for the first video stream: `entries` such as "stream=width,height",
// one value per line.
inline std::vector<std::string> ProbeVideo(const std::string& file, const std::string& entries,
                                           bool countFrames = false) {
  std::vector<std::string> argv{"ffprobe", "-v", "error", "-select_streams", "v:0"};
  if (countFrames) argv.push_back("-count_frames");
  argv.insert(argv.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", file});
  const testing_support::ProgramResult r = testing_support::RunProgram(argv);
  std::vector<std::string> values;
  if (r.exitCode != 0) return values;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(line);
  return values;
}

// Pictures FFmpeg decodes from the first video stream; -1 when it cannot read the file.
inline int CountFrames(const std::string& file) {
  const auto values = ProbeVideo(file, "stream=nb_read_frames", true);
  return values.size() == 1 ? std::atoi(values[0].c_str()) : -1;
}

// True when FFmpeg decodes the whole file without an error.
inline bool DecodesCleanly(const std::string& file) {
  const testing_support::ProgramResult r = testing_support::RunProgram(
      {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
  return r.exitCode == 0 && r.output.empty();
}

}  // namespace clip_support
