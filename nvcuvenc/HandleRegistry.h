// The encoder handles alive in the process. A handle is a number handed out once, never
// the session's address and never again after its session is destroyed, so that a stale
// handle (or one the library did not hand out) is refused instead of reaching whatever
// session came next.
//
// A call holds its session for as long as it runs (a Lease): a destroy from another thread
// waits for the calls in progress on that handle to return, and then stops the session, so
// that no call and no callback of it runs once the destroy has returned. A destroy from
// one of the session's own callbacks is refused: it would wait for the very thread it runs
// on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "EncoderSession.h"

namespace nvcuvenc {

class CHandleRegistry {
  struct Entry;

 public:
  // One call's hold on a session; the session is not destroyed while a lease on it lives.
  class Lease {
   public:
    Lease() = default;
    Lease(CHandleRegistry* registry, std::shared_ptr<Entry> entry);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;

    CEncoderSession* get() const;  // null when the handle was refused

   private:
    CHandleRegistry* registry_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  enum class DestroyResult { kDestroyed, kUnknownHandle, kFromOwnCallback };

  static CHandleRegistry& Instance();

  // A new session and its handle.
  void* Create();
  // The session behind `handle`, held until the lease goes; an empty lease when the
  // handle is unknown or already destroyed.
  Lease Find(void* handle);
  // Forgets `handle` at once (later calls with it are refused), waits for the calls in
  // progress on it, then closes its session on this thread.
  DestroyResult Destroy(void* handle);

 private:
  struct Entry {
    std::unique_ptr<CEncoderSession> session;
    int calls = 0;  // leases alive; guarded by the registry's mutex_
  };

  void Release(Entry& entry);

  std::mutex mutex_;
  std::condition_variable idle_;  // an entry's last lease went
  uintptr_t lastHandle_ = 0;
  std::unordered_map<uintptr_t, std::shared_ptr<Entry>> sessions_;
};

}  // namespace nvcuvenc
