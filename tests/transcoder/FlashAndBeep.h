// Sources that flash white and beep together once a second, made with ffmpeg, and the
// shared flash-and-beep check (avsync.py, whose path the build gives as VANDREL_AVSYNC)
// that finds how far each flash lies from its beep in an output.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TestSupport.h"

namespace flash_and_beep {

// Pictures for `seconds` at `rate`, flashing white once a second from `from` on.
inline std::string Flashes(int seconds, int from = 0, int rate = 30) {
  return "color=black:s=160x120:r=" + std::to_string(rate) + ":d=" + std::to_string(seconds) +
         ",format=yuv420p,geq=lum='if(lt(mod(T\\,1)\\,0.03)*gte(T\\," + std::to_string(from) +
         ")\\,235\\,16)':cb=128:cr=128";
}

// Sound for `seconds`, beeping 1 kHz for 50 ms once a second.
inline std::string Beeps(int seconds) {
  return "aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,sin(2*PI*1000*t)\\,0)':s=48000:d=" +
         std::to_string(seconds);
}

// The flash-and-beep check's findings about a file.
struct Sync {
  int flashes = -1;
  int beeps = -1;
  double maxOffsetMs = -1;
};

inline Sync CheckSync(const std::string& file) {
  const auto r = testing_support::RunProgram({"python3", VANDREL_AVSYNC, file});
  Sync sync;
  if (r.exitCode != 0 ||
      std::sscanf(r.output.c_str(), "flashes=%d beeps=%d max_offset_ms=%lf", &sync.flashes,
                  &sync.beeps, &sync.maxOffsetMs) != 3) {
    ADD_FAILURE() << "avsync.py: " << r.output;
  }
  return sync;
}

// Two sources of `seconds` each, in MPEG-TS with their clocks at `first` and `second`
// seconds, one after the other in one file: the clock jumps where they meet. `gop`: a key
// picture at least every so many pictures (0: x264's own interval).
inline bool MakeJump(const testing_support::ScratchDir& dir, const std::string& path,
                     int seconds, int first, int second, int gop = 0) {
  std::ofstream joined(path, std::ios::binary);
  for (const int offset : {first, second}) {
    const std::string part = dir.File("part" + std::to_string(offset) + ".ts");
    std::vector<std::string> args{"-f", "lavfi", "-i", Flashes(seconds), "-f", "lavfi", "-i",
                                  Beeps(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                  "-c:a", "aac", "-output_ts_offset", std::to_string(offset)};
    if (gop > 0) args.insert(args.end(), {"-g", std::to_string(gop)});
    args.push_back(part);
    if (!testing_support::RunFfmpeg(args)) return false;
    joined << std::ifstream(part, std::ios::binary).rdbuf();
  }
  return joined.good();
}

}  // namespace flash_and_beep
