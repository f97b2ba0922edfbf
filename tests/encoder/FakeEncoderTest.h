// Fixture and helpers of the encoder tests that run against the scriptable encoder
// library double.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeNvEnc.h"
#include "common/TestSupport.h"
#include "decoder/FrameConverter.h"
#include "encoder/VideoEncoder.h"

namespace encoder_test {

class FakeEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeNvEnc_Reset(); }
  void TearDown() override { FakeNvEnc_Reset(); }
  testing_support::ScratchDir dir;
};

// The settings a job hands the encoder between OpenOutput and InitEncoder.
struct OutputSettings {
  int32_t width = 64;  // the double's parameter sets describe 64 x 64
  int32_t height = 64;
  int32_t frameRateNum = 30000;
  int32_t frameRateDen = 1001;
  int32_t bFrames = 0;
  AVRational inputTimeBase{1, 90000};
};

// OpenOutput, the setters in the job's order and InitEncoder for a planar 4:2:0 picture.
// False (with a test failure) when OpenOutput fails; otherwise InitEncoder's result.
bool StartOutput(CVideoEncoder& encoder, const std::string& path, const char* container,
                 const OutputSettings& settings = {});

// The texts of the captured messages of the encoder's tag, in order.
std::vector<std::string> EncoderTexts(const testing_support::LogCapture& capture);

// `level:text` of each captured message of the encoder's tag, in order.
std::vector<std::string> EncoderRecords(const testing_support::LogCapture& capture);

}  // namespace encoder_test
