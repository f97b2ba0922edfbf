#include "support/NvEncLibrary.h"

#include <mutex>
#include <optional>


namespace {

// The library and its table, once every entry point was found. Both live until the
// process ends: callers keep the table's pointers, so the library is never unloaded.
struct NvEncBinding {
  DynamicLibrary library;
  NvEncFunctions functions;
};

// Binds the whole table, or describes in `failure` the first entry point it lacks.
std::optional<NvEncBinding> Bind(std::string& failure) {
  // Installed beside this library; found there also when the loader would not look.
  DynamicLibrary library = DynamicLibrary::LoadOrBeside(
      kNvEncLibrary, reinterpret_cast<const void*>(&GetNvEncFunctions));
  NvEncFunctions functions;
  failure = BindNvEncFunctions(library, &functions);
  // An incomplete library is unloaded again here, so that a later request starts afresh.
  if (!failure.empty()) return std::nullopt;
  return NvEncBinding{std::move(library), functions};
}

// The process's binding and the report of its latest failure. Deliberately leaked: the
// table must outlive every static destructor that might still call into the encoder (an
// encoder destroyed at exit).
struct BindingState {
  std::mutex mutex;
  NvEncBinding* binding = nullptr;  // set once, never released
  std::string failure;
};

BindingState& State() {
  static BindingState* const state = new BindingState;
  return *state;
}

}  // namespace

const NvEncFunctions* GetNvEncFunctions() {
  BindingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.binding) {
    try {
      if (auto bound = Bind(state.failure)) state.binding = new NvEncBinding(std::move(*bound));
    } catch (...) {
      return nullptr;  // out of memory: try again next time
    }
  }
  return state.binding ? &state.binding->functions : nullptr;
}

std::string NvEncBindingFailure() {
  BindingState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.failure;
}
