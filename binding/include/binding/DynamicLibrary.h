// The platform's dynamic loader, behind one small class. This is the only place that
// includes <dlfcn.h>.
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

  bool IsLoaded() const { return handle_ != nullptr; }
  // Null when the library is not loaded or lacks the symbol.
  void* Symbol(const char* name) const;
  // The file the loader took the library from; empty when not loaded.
  std::string Path() const;
  // The loader's last error text, empty when there is none.
  static std::string LastError();

 private:
  void* handle_ = nullptr;
};
