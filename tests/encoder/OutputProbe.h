// Reads back what an encoder test wrote, through ffprobe: the streams with their main
// fields and every packet with its timestamps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace encoder_test {

struct ProbedPacket {
  int64_t pts = 0;
  int64_t dts = 0;
  bool hasDts = false;
  int64_t duration = 0;
  bool key = false;
};

struct ProbedOutput {
  bool ok = false;     // ffprobe ran and read the file
  std::string errors;  // ffprobe's own messages
  std::vector<std::map<std::string, std::string>> streams;  // key=value of each [STREAM]
  std::vector<ProbedPacket> packets;                         // in file order
};

ProbedOutput ProbeOutput(const std::string& path);

// What `ffmpeg -v error -i path -f null -` prints; empty for a clean decode.
std::string DecodeErrors(const std::string& path);

// The pts and the dts of the packets, each as one list.
std::vector<int64_t> PtsOf(const ProbedOutput& output);
std::vector<int64_t> DtsOf(const ProbedOutput& output);

}  // namespace encoder_test
