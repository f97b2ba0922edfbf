/*
 * Turns a failed library binding into one line a user can act on, naming the library or function
 * and the Debian package to install. Package names are derived from library file names, and the
 * FFmpeg names come from the version headers at build time. The encoder library is diagnosed by
 * repeating its binding and keeping only the failure text.
 */
#include "BindingFailure.h"

#include <cctype>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswscale/version.h>
}

#include "binding/DynamicLibrary.h"
#include "binding/NvEncTable.h"
#include "vandrel/Vandrel.h"

namespace vandrel_cli {
namespace {

// Two steps are needed because # does not expand its argument: the outer macro first turns
// LIBAVFORMAT_VERSION_MAJOR into, say, 59, and the inner one quotes that.
#define VANDREL_CLI_STR2(x) #x
#define VANDREL_CLI_STR(x) VANDREL_CLI_STR2(x)

// The libraries libvandrel binds, under the names of the FFmpeg this command was built with.
const char* const kFFmpegLibraries[] = {
    "libavformat.so." VANDREL_CLI_STR(LIBAVFORMAT_VERSION_MAJOR),
    "libavcodec.so." VANDREL_CLI_STR(LIBAVCODEC_VERSION_MAJOR),
    "libavutil.so." VANDREL_CLI_STR(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." VANDREL_CLI_STR(LIBSWSCALE_VERSION_MAJOR),
};

std::string FirstMissingLibrary() {
  for (const char* name : kFFmpegLibraries) {
    // Loaded the way libvandrel loads it, so that this finds the same failure.
    if (!DynamicLibrary(name).IsLoaded()) return name;
  }
  return {};
}

}  // namespace

std::string AllPackages() {
  std::string all;
  for (const char* name : kFFmpegLibraries) {
    if (!all.empty()) all += ' ';
    all += DebianPackageFor(name);
  }
  return all;
}

// For "/usr/lib/libavformat.so.59.27.100" the file part has ".so." at 11, so digits are read from
// 15 and stop at the next dot, giving "libavformat" + "59".
std::string DebianPackageFor(const std::string& libraryPath) {
  const size_t slash = libraryPath.find_last_of('/');
  const std::string file = libraryPath.substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t so = file.find(".so.");
  if (so == std::string::npos) return {};
  std::string major;
  for (size_t i = so + 4; i < file.size() && std::isdigit(static_cast<unsigned char>(file[i])); ++i) {
    major += file[i];
  }
  if (major.empty()) return {};
  return file.substr(0, so) + major;
}

std::string BindingFailureLine(const std::string& functionName, const std::string& modulePath) {
  std::string line = "FFmpeg could not be bound: ";
  std::string library = modulePath;
  // When every FFmpeg library loads after all, the name stays empty: the line then says "an FFmpeg
  // library" and, with no package to derive, lists them all.
  if (modulePath.empty()) {
    library = FirstMissingLibrary();
    line += (library.empty() ? std::string("an FFmpeg library") : library) +
            " could not be loaded (needed for " + functionName + ")";
  } else {
    line += "function " + functionName + " is missing from " + modulePath;
  }
  const std::string package = DebianPackageFor(library);
  if (!package.empty()) line += "; install the Debian package " + package;
  else line += "; install the Debian packages " + AllPackages();
  return line;
}

// The address of CreateVandrel tells the loader which module to search beside. The filled table is
// dropped.
std::string EncoderLibraryProblem() {
  // From libvandrel's point of view, as libvandrel loads it.
  const DynamicLibrary library = DynamicLibrary::LoadOrBeside(
      kNvEncLibrary, reinterpret_cast<const void*>(&CreateVandrel));
  NvEncFunctions functions;
  return BindNvEncFunctions(library, &functions);
}

}  // namespace vandrel_cli
