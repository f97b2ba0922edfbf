#include "support/NvEncLibrary.h"

#include <mutex>
#include <optional>

#include "binding/DynamicLibrary.h"

namespace {

// The library and its table, once every entry point was found. Both live until the
// process ends: callers keep the table's pointers, so the library is never unloaded.
struct NvEncBinding {
  DynamicLibrary library;
  NvEncFunctions functions;
};

std::optional<NvEncBinding> Bind() {
  DynamicLibrary library(kNvEncLibrary);
  if (!library.IsLoaded()) return std::nullopt;
  NvEncFunctions functions;
  bool complete = true;
#define VANDREL_NVENC_RESOLVE(result, name, params)                       \
  functions.name = reinterpret_cast<result(*) params>(library.Symbol(#name)); \
  complete = complete && functions.name != nullptr;
  VANDREL_NVENC_FUNCTIONS(VANDREL_NVENC_RESOLVE)
#undef VANDREL_NVENC_RESOLVE
  // An incomplete library is unloaded again here, so that a later request starts afresh.
  if (!complete) return std::nullopt;
  return NvEncBinding{std::move(library), functions};
}

}  // namespace

const NvEncFunctions* GetNvEncFunctions() {
  static std::mutex mutex;
  // Deliberately leaked: the table must outlive every static destructor that might still
  // call into the encoder (an encoder destroyed at exit).
  static NvEncBinding* binding = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!binding) {
    try {
      if (auto bound = Bind()) binding = new NvEncBinding(std::move(*bound));
    } catch (...) {
      return nullptr;  // out of memory: try again next time
    }
  }
  return binding ? &binding->functions : nullptr;
}
