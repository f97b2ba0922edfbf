// The encoder library binding without the library, with an incomplete one, and with the
// library appearing later in the same process. Runs nvenc_binding_probe with a scratch
// folder as its only extra search path, so that no other copy of libnvcuvenc.so.1 is found.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/TestSupport.h"

TEST(NvEncBinding, MissingOrIncompleteLibraryGivesNullAndTheNextCallTriesAgain) {
  testing_support::ScratchDir dir;
  std::filesystem::create_directory(dir.File("lib"));
  const auto result = testing_support::RunProgram(
      {"/usr/bin/env", "-u", "LD_PRELOAD", "LD_LIBRARY_PATH=" + dir.File("lib"),
       NVENC_BINDING_PROBE, dir.File("lib"), PARTIAL_NVENC_LIBRARY, FAKE_NVENC_LIBRARY});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("FAILED"), std::string::npos) << result.output;
}
