/*
 * Takes an encoder from OpenOutput through its setters to InitEncoder, and reduces a log capture
 * to the entries tagged NVENC so that a test can compare the whole list at once.
 */
#include "FakeEncoderTest.h"

namespace encoder_test {

bool StartOutput(CVideoEncoder& encoder, const std::string& path, const char* container,
                 const OutputSettings& settings) {
  if (!encoder.OpenOutput(path.c_str(), container)) {
    // ADD_FAILURE records the failure but does not leave the function, so the return is what keeps
    // the setters from running without an output.
    ADD_FAILURE() << "OpenOutput failed for " << container;
    return false;
  }
  encoder.SetOutputSize(settings.width, settings.height);
  encoder.SetAspectRatio(1, 1);
  encoder.SetFrameRate(settings.frameRateNum, settings.frameRateDen);
  encoder.SetAvgBitrate(1000000);
  encoder.SetPeakBitrate(2000000);
  encoder.SetPInterval(settings.bFrames);
  encoder.inputTimeBase = settings.inputTimeBase;
  encoder.SetInputSize(settings.width, settings.height);
  return encoder.InitEncoder(NV_SURFACE_IYUV);
}

std::vector<std::string> EncoderTexts(const testing_support::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& m : capture.Messages()) {
    if (m.tag == "NVENC") texts.push_back(m.text);
  }
  return texts;
}

std::vector<std::string> EncoderRecords(const testing_support::LogCapture& capture) {
  std::vector<std::string> records;
  for (const auto& m : capture.Messages()) {
    // The level goes in as a number, so an entry reads like 3:NVVE_GET_GPU_COUNT error !
    if (m.tag == "NVENC") records.push_back(std::to_string(m.level) + ":" + m.text);
  }
  return records;
}

}  // namespace encoder_test
