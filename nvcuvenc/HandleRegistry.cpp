#include "HandleRegistry.h"

namespace nvcuvenc {

CHandleRegistry& CHandleRegistry::Instance() {
  // Never destroyed: handles may still be released from other libraries' destructors at
  // process exit.
  static CHandleRegistry* registry = new CHandleRegistry;
  return *registry;
}

void* CHandleRegistry::Create() {
  auto session = std::make_unique<CEncoderSession>();
  void* handle = session.get();
  const std::lock_guard lock(mutex_);
  sessions_.emplace(handle, std::move(session));
  return handle;
}

CEncoderSession* CHandleRegistry::Find(void* handle) {
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(handle);
  return it == sessions_.end() ? nullptr : it->second.get();
}

bool CHandleRegistry::Destroy(void* handle) {
  std::unique_ptr<CEncoderSession> session;
  {
    const std::lock_guard lock(mutex_);
    const auto it = sessions_.find(handle);
    if (it == sessions_.end()) return false;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // The encoder closes outside the lock: other handles keep working meanwhile.
  return true;
}

}  // namespace nvcuvenc
