/*
 * Owns one dlopen handle per object and hands it on by move, so each handle is closed once. The
 * load error is kept beside the handle, which lets Missing explain a failed load after later
 * loader calls have replaced dlerror's text.
 */
#include "binding/DynamicLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <utility>

DynamicLibrary::DynamicLibrary(const char* file)
    : handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)), file_(file) {
  // Taken at once: the loader keeps only its latest error, per thread.
  if (!handle_) loadError_ = LastError();
}

DynamicLibrary DynamicLibrary::LoadOrBeside(const char* file, const void* anchor) {
  DynamicLibrary byName(file);
  if (byName.IsLoaded()) return byName;
  Dl_info place{};
  if (dladdr(anchor, &place) == 0 || !place.dli_fname) return byName;
  const std::string holder = place.dli_fname;
  const size_t slash = holder.rfind('/');
  if (slash == std::string::npos) return byName;
  // The prefix keeps its slash, so /opt/a/libx.so and liby.so give /opt/a/liby.so; a name with a
  // slash makes dlopen skip its search.
  DynamicLibrary beside((holder.substr(0, slash + 1) + file).c_str());
  // The moves are required: both operands are lvalues and copying is deleted.
  return beside.IsLoaded() ? std::move(beside) : std::move(byName);
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      file_(std::move(other.file_)),
      loadError_(std::move(other.loadError_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  // Without this check a self-move would close the handle and then keep it.
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    file_ = std::move(other.file_);
    loadError_ = std::move(other.loadError_);
  }
  return *this;
}

void* DynamicLibrary::Symbol(const char* name) const {
  // A null handle is RTLD_DEFAULT to dlsym, which would search the libraries already loaded
  // globally.
  return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string DynamicLibrary::Path() const {
  if (!handle_) return {};
  link_map* map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

std::string DynamicLibrary::LastError() {
  // Reading dlerror also clears it, so a second call finds nothing.
  const char* text = dlerror();
  return text ? text : "";
}

std::string DynamicLibrary::Missing(const char* symbol) const {
  if (handle_) {
    const std::string path = Path();
    return std::string(symbol) + " is missing from " + (path.empty() ? file_ : path);
  }
  std::string line = (file_.empty() ? std::string("a library") : file_) +
                     " could not be loaded (needed for " + symbol + ")";
  if (!loadError_.empty()) line += ": " + loadError_;
  return line;
}
