/*
 * Prepares the environment and input clips for the commands a test starts, and lists the temporary
 * files they leave in its folder.
 */
#include "CliFixture.h"

#include <cstdlib>
#include <filesystem>

namespace cli_test {

void CliFixture::SetUp() {
  if (const std::string build = CLI_LOADER_PATH; !build.empty()) {
    // Replaces any inherited value; child processes started later inherit it.
    setenv("LD_LIBRARY_PATH", build.c_str(), 1);
  }
}

std::string CliFixture::LavfiClip(const std::string& name, const std::string& source,
                                  const std::vector<std::string>& args) {
  const std::string path = File(name);
  std::vector<std::string> all = {"-f", "lavfi", "-i", source};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(path);
  // A failure here is recorded without returning, so the caller still gets a path.
  EXPECT_TRUE(testing_support::RunFfmpeg(all)) << name;
  return path;
}

std::string CliFixture::PacedPipe(const std::string& clip, double seconds) {
  // Counted before the new pipe is added, so names stay distinct while paced_ only grows.
  const std::string name = "paced" + std::to_string(paced_.size()) +
                           std::filesystem::path(clip).extension().string();
  paced_.push_back(std::make_unique<testing_support::PacedFifo>(File(name), clip, seconds, 0));
  return paced_.back()->path();
}

std::vector<std::string> CliFixture::Leftovers() const {
  std::vector<std::string> names;
  // Not recursive: files inside subfolders are missed.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find(".vandrel-") != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace cli_test
