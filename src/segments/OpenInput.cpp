#include "segments/OpenInput.h"

#include "support/FFmpegError.h"

InputContextPtr OpenInput(const std::string& path, std::string* why) {
  const AVFormatApi& avformat = GetAVFormatApi();
  AVFormatContext* opened = nullptr;
  const std::string url = "file:" + path;
  if (const int result = avformat.avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
      result < 0) {
    *why = "cannot be opened: " + FFmpegErrorText(GetAVUtilApi(), result);
    return nullptr;
  }
  InputContextPtr input(opened);
  if (const int result = avformat.avformat_find_stream_info(input.get(), nullptr); result < 0) {
    *why = "cannot be read: " + FFmpegErrorText(GetAVUtilApi(), result);
    return nullptr;
  }
  return input;
}
