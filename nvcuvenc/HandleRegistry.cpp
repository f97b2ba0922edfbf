/*
 * Maps handle numbers to sessions and counts the calls running on each. Find raises an entry's
 * count and the lease's destructor lowers it, both under the registry's mutex. Destroy unmaps the
 * entry first, so that its count can only fall, and then sleeps until it reaches zero.
 */
#include "HandleRegistry.h"

namespace nvcuvenc {

CHandleRegistry::Lease::Lease(CHandleRegistry* registry, std::shared_ptr<Entry> entry)
    : registry_(registry), entry_(std::move(entry)) {}

CHandleRegistry::Lease::~Lease() {
  // A default or moved-from lease has no entry, hence no count to give back.
  if (entry_) registry_->Release(*entry_);
}

CEncoderSession* CHandleRegistry::Lease::get() const {
  return entry_ ? entry_->session.get() : nullptr;
}

CHandleRegistry& CHandleRegistry::Instance() {
  // Never destroyed: handles may still be released from other libraries' destructors at
  // process exit.
  static CHandleRegistry* registry = new CHandleRegistry;
  return *registry;
}

void* CHandleRegistry::Create() {
  auto entry = std::make_shared<Entry>();
  entry->session = std::make_unique<CEncoderSession>();
  const std::lock_guard lock(mutex_);
  // The first handle is 1, so a null handle does not match an entry.
  const uintptr_t handle = ++lastHandle_;
  sessions_.emplace(handle, std::move(entry));
  return reinterpret_cast<void*>(handle);
}

CHandleRegistry::Lease CHandleRegistry::Find(void* handle) {
  const std::lock_guard lock(mutex_);
  const auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == sessions_.end()) return Lease();
  ++it->second->calls;
  return Lease(this, it->second);
}

void CHandleRegistry::Release(Entry& entry) {
  const std::lock_guard lock(mutex_);
  if (--entry.calls == 0) idle_.notify_all();
}

CHandleRegistry::DestroyResult CHandleRegistry::Destroy(void* handle) {
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock lock(mutex_);
    const auto it = sessions_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == sessions_.end()) return DestroyResult::kUnknownHandle;
    // Tested before the entry is unmapped, so a refused destroy leaves the handle usable.
    if (it->second->session->DeliveringOnThisThread()) return DestroyResult::kFromOwnCallback;
    entry = std::move(it->second);
    sessions_.erase(it);
    // The wait gives up the mutex while it sleeps, which lets Release in to lower the count.
    idle_.wait(lock, [&entry] { return entry->calls == 0; });
  }
  // The encoder closes outside the lock: other handles keep working meanwhile.
  entry->session.reset();
  return DestroyResult::kDestroyed;
}

}  // namespace nvcuvenc
