// What the tests of the command as a subprocess share: a scratch folder of their own,
// clips made there by ffmpeg, pipes that serve a clip at a set pace, and the loader path
// that the sanitizer builds need to find the build's libraries (see CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/PacedFifo.h"
#include "common/TestSupport.h"

namespace cli_test {

// How long a test waits for the command to reach a point before it counts it as hung: a
// watchdog only, generous enough for a sanitizer build on a machine busy with other work,
// and ended as soon as the point is reached.
inline constexpr std::chrono::seconds kPatience{300};

class CliFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string File(const std::string& name) const { return dir_.File(name); }
  // `name` in the folder, made afresh by ffmpeg from the lavfi `source` with `args` (its
  // options before the output); a failure fails the test.
  std::string LavfiClip(const std::string& name, const std::string& source,
                        const std::vector<std::string>& args);
  // `clip` through a pipe of its own ("paced0.mkv", "paced1.mkv" and so on, with the clip's
  // extension) that delivers it over `seconds` and is read once: a transcode that lasts
  // about that long on any machine, however fast or busy.
  std::string PacedPipe(const std::string& clip, double seconds);
  // The names of the command's temporary files left in the folder.
  std::vector<std::string> Leftovers() const;

  testing_support::ScratchDir dir_;
  std::vector<std::unique_ptr<testing_support::PacedFifo>> paced_;  // gone before the folder
};

}  // namespace cli_test
