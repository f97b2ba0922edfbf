#include "segments/OpenInput.h"

#include "decoder/StreamInfo.h"
#include "support/FFmpegError.h"

InputContextPtr OpenInput(const std::string& path, std::string* why) {
  const AVFormatApi& avformat = GetAVFormatApi();
  const std::string url = "file:" + path;
  InputContextPtr input;
  // As the job's decoder does: a file whose sound FFmpeg's first look did not reach is
  // looked at again, longer, else the sound would be left out of what is read here.
  for (const bool longer : {false, true}) {
    input.reset();
    AVFormatContext* opened = nullptr;
    if (const int result = avformat.avformat_open_input(&opened, url.c_str(), nullptr, nullptr);
        result < 0) {
      *why = "cannot be opened: " + FFmpegErrorText(GetAVUtilApi(), result);
      return nullptr;
    }
    input.reset(opened);
    if (const int result = FindStreamInfo(*input, longer); result < 0) {
      *why = "cannot be read: " + FFmpegErrorText(GetAVUtilApi(), result);
      return nullptr;
    }
    if (!NeedsLongerLook(*input) || !CanReadAgain(*input)) break;
  }
  return input;
}
