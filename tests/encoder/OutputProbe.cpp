/*
 * Runs ffprobe and ffmpeg on a finished output file and turns their text into values that tests
 * can compare. ProbeOutput reads ffprobe's sections line by line, gathers the key=value pairs of
 * the open section in one map, and stores that map as a stream or converts it to a packet when the
 * section closes. DecodeErrors decodes the whole file and hands back what ffmpeg printed.
 */
#include "OutputProbe.h"

#include <sstream>

#include "common/TestSupport.h"

namespace encoder_test {
namespace {

// A missing, empty or N/A field becomes 0, the same as a real 0; ToPacket therefore records
// separately whether there was a dts. Other text that does not start with a number makes stoll
// throw.
int64_t ToInt(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second == "N/A" || it->second.empty()) return 0;
  return std::stoll(it->second);
}

ProbedPacket ToPacket(const std::map<std::string, std::string>& fields) {
  ProbedPacket packet;
  packet.pts = ToInt(fields, "pts");
  auto dts = fields.find("dts");
  packet.hasDts = dts != fields.end() && dts->second != "N/A";
  packet.dts = ToInt(fields, "dts");
  packet.duration = ToInt(fields, "duration");
  auto flags = fields.find("flags");
  packet.key = flags != fields.end() && !flags->second.empty() && flags->second[0] == 'K';
  return packet;
}

}  // namespace

ProbedOutput ProbeOutput(const std::string& path) {
  const auto result = testing_support::RunProgram(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_type,codec_name,width,height,sample_aspect_ratio,r_frame_rate,"
       "avg_frame_rate,time_base,extradata_size:packet=pts,dts,duration,flags",
       path});
  ProbedOutput output;
  output.ok = result.exitCode == 0;
  std::istringstream lines(result.output);
  std::string line;
  std::map<std::string, std::string> fields;
  bool inProgram = false;  // MPEG-TS lists its streams once more inside each program
  while (std::getline(lines, line)) {
    if (line == "[PROGRAM]" || line == "[/PROGRAM]") {
      inProgram = line == "[PROGRAM]";
    } else if (line == "[STREAM]" || line == "[PACKET]") {
      // Without this, a packet that lacks a field would inherit the value of the section before
      // it.
      fields.clear();
    } else if (line == "[/STREAM]") {
      if (!inProgram) output.streams.push_back(fields);
    } else if (line == "[/PACKET]") {
      output.packets.push_back(ToPacket(fields));
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      // Splits at the first equals sign: time_base=1/90000 is stored as 1/90000 under time_base.
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (!line.empty()) {
      output.errors += line + "\n";
    }
  }
  return output;
}

std::string DecodeErrors(const std::string& path) {
  const auto result = testing_support::RunProgram(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  // An empty result means a clean decode, so a failing exit that printed nothing needs a text of
  // its own.
  if (result.exitCode != 0 && result.output.empty()) return "ffmpeg failed";
  return result.output;
}

std::vector<int64_t> PtsOf(const ProbedOutput& output) {
  std::vector<int64_t> values;
  for (const auto& p : output.packets) values.push_back(p.pts);
  return values;
}

// A packet without a dts contributes 0 here; hasDts tells the two apart.
std::vector<int64_t> DtsOf(const ProbedOutput& output) {
  std::vector<int64_t> values;
  for (const auto& p : output.packets) values.push_back(p.dts);
  return values;
}

}  // namespace encoder_test
