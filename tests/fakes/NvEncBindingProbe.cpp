// Exercises the encoder library binding in a process of its own, whose only library search
// path besides the system's is <lib folder> (given in LD_LIBRARY_PATH). Usage:
//   nvenc_binding_probe <that lib folder> <library lacking entry points> <complete library>
// Prints one line per step and exits with 0 when every step behaved.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/NvEncLibrary.h"

namespace {

int failures = 0;

void Check(bool ok, const char* step) {
  std::printf("%s %s\n", ok ? "ok" : "FAILED", step);
  if (!ok) ++failures;
}

// The binding's report of its latest failure starts with `expected`.
void CheckReport(const std::string& expected, const char* step) {
  const std::string report = NvEncBindingFailure();
  std::printf("  report: %s\n", report.c_str());
  Check(report.compare(0, expected.size(), expected) == 0, step);
}

// Puts `source` in place as the folder's libnvcuvenc.so.1 in one step (never a half file).
void Install(const std::filesystem::path& folder, const std::filesystem::path& source) {
  const auto staged = folder / "staged.tmp";
  std::filesystem::copy_file(source, staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(staged, folder / kNvEncLibrary);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path folder = argv[1];
  Check(GetNvEncFunctions() == nullptr, "absent library gives null");
  Check(GetNvEncFunctions() == nullptr, "absent library gives null again");
  CheckReport("libnvcuvenc.so.1 could not be loaded (needed for NVGetHWEncodeCaps): ",
              "absence reported with the loader's reason");
  Install(folder, argv[2]);
  Check(GetNvEncFunctions() == nullptr, "library lacking entry points gives null");
  CheckReport("NVCreateEncoder is missing from " + (folder / kNvEncLibrary).string(),
              "the first missing entry point reported with the library's path");
  Install(folder, argv[3]);
  const NvEncFunctions* bound = GetNvEncFunctions();
  Check(bound != nullptr, "library installed later is bound on the next call");
  Check(NvEncBindingFailure().empty(), "the report is empty once bound");
  Check(bound && bound->NVGetHWEncodeCaps && bound->NVDestroyEncoder, "every entry resolved");
  Check(bound && bound->NVGetHWEncodeCaps() == 0, "calls reach the library");
  std::filesystem::remove(folder / kNvEncLibrary);
  Check(GetNvEncFunctions() == bound, "once bound it stays bound");
  return failures == 0 ? 0 : 1;
}
