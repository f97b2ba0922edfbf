// The one line that explains an FFmpeg library or function the library could not bind
// (the AVException of CreateVandrel), with the Debian package that provides it.
#pragma once

#include <string>

namespace vandrel_cli {

// "libavformat59" for "/usr/lib/x86_64-linux-gnu/libavformat.so.59" or "libavformat.so.59.27.100";
// empty when the name has no ".so.MAJOR" part.
std::string DebianPackageFor(const std::string& libraryPath);

// The packages of every FFmpeg library libvandrel binds, separated by spaces.
std::string AllPackages();

// `modulePath` is empty when the library itself could not be loaded: the line then names
// the first FFmpeg library of this build that the loader cannot find.
std::string BindingFailureLine(const std::string& functionName, const std::string& modulePath);

// Why the library's encoder library (libnvcuvenc.so.1) cannot be bound, in the words of
// the library's own log line: the library, and the missing symbol or the loader's reason.
// Empty when it binds. Loads it the way the library does.
std::string EncoderLibraryProblem();

}  // namespace vandrel_cli
