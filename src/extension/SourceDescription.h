// The description of a source file that the extension hands to a host (IVandrelSource):
// every stream, the container's duration and name, read once with FFmpeg when it is made.
// The file is closed again before Open returns; the description holds copies only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vandrel/VandrelExtension.h"

struct AVFormatContext;
struct AVCodecParameters;
struct AVStream;

class CSourceDescription final : public IVandrelSource {
 public:
  // Reads `path` (UTF-8). Null when it cannot be opened or read, with a line that says
  // why (naming the path) in *why.
  static std::unique_ptr<CSourceDescription> Open(const std::string& path, std::string* why);

  CSourceDescription(const CSourceDescription&) = delete;
  CSourceDescription& operator=(const CSourceDescription&) = delete;
  ~CSourceDescription() = default;

  int32_t StreamCount() override;
  int32_t GetStream(int32_t position, VandrelStreamDescription* stream) override;
  int32_t GetStreamByIndex(int32_t index, VandrelStreamDescription* stream) override;
  int32_t BestVideoStream() override { return bestVideo; }
  int64_t DurationUs() override { return durationUs; }
  const char* FormatName() override { return formatName.c_str(); }
  void Release() override;

 private:
  CSourceDescription() = default;
  void Read(const AVFormatContext& input);
  static VandrelStreamDescription Describe(const AVStream& stream);
  static void DescribeVideo(const AVStream& stream, VandrelStreamDescription* out);
  static void DescribeAudio(const AVCodecParameters& codec, VandrelStreamDescription* out);
  // Copies `from` into the host's record, no more than the host's record holds.
  static int32_t Fill(const VandrelStreamDescription& from, VandrelStreamDescription* to);

  std::vector<VandrelStreamDescription> streams;
  int32_t bestVideo = -1;
  int64_t durationUs = -1;
  std::string formatName;
};
