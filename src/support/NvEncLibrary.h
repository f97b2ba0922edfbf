// Lazy binding of the encoder library. The first request loads libnvcuvenc.so.1 and
// resolves every function; a missing library or entry point makes the request fail, and the
// next request tries again. Once bound, the library stays loaded for the process's life.
#pragma once

#include <string>

#include "binding/NvEncTable.h"

// The bound functions, or null when the library or one of its entry points is missing.
// Safe to call from several threads at once.
const NvEncFunctions* GetNvEncFunctions();

// Why the latest request of GetNvEncFunctions failed, in one line that names the library
// and the first entry point it could not bind (DynamicLibrary::Missing); empty once bound.
std::string NvEncBindingFailure();
