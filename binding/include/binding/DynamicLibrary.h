// The platform's dynamic loader, behind one small class. This is the only place that
// includes <dlfcn.h>: the FFmpeg tables, the encoder library binding, the CUDA driver and
// the command's checks all load through it, and so all say in the same words which symbol
// of which library they could not bind.
#pragma once

#include <string>

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads `file` with the system's search order; IsLoaded() tells whether that worked.
  explicit DynamicLibrary(const char* file);
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads `file` by name as the constructor does and, when that fails, from the folder of
  // the library that holds `anchor` (an address of its code). A library finds a companion
  // installed beside it this way also when the loader does not search the library's run
  // path: under the sanitizers, whose runtime makes every dlopen on its own behalf. When
  // both fail, the result is the load by name, with its error.
  static DynamicLibrary LoadOrBeside(const char* file, const void* anchor);

  bool IsLoaded() const { return handle_ != nullptr; }
  // Null when the library is not loaded or lacks the symbol.
  void* Symbol(const char* name) const;
  // The file the loader took the library from; empty when not loaded.
  std::string Path() const;
  // The loader's last error text, empty when there is none.
  static std::string LastError();

  // Resolves `name` into `function` (a function pointer), null when it cannot. The first
  // symbol that fails is described in `failure` (see Missing), which later failures leave
  // as it is: bind a whole table, then look at `failure` once.
  template <class Function>
  void Bind(Function& function, const char* name, std::string& failure) const {
    function = reinterpret_cast<Function>(Symbol(name));
    if (function == nullptr && failure.empty()) failure = Missing(name);
  }

  // One line on why `symbol` cannot be had from this library: "<symbol> is missing from
  // <path>" when the library is loaded, else "<file> could not be loaded (needed for
  // <symbol>): <the loader's reason>".
  std::string Missing(const char* symbol) const;

 private:
  void* handle_ = nullptr;
  std::string file_;       // as given to the constructor
  std::string loadError_;  // the loader's reason when loading failed
};
