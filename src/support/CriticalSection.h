// A re-entrant lock, entered and left in scope through CCriticalSection::Lock.
#pragma once

#include <mutex>

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  virtual ~CCriticalSection() = default;

  void Enter() const { mutex_.lock(); }
  void Leave() const { mutex_.unlock(); }

  // Holds the section from construction to destruction.
  class Lock {
   public:
    explicit Lock(const CCriticalSection& section) : section_(section) { section_.Enter(); }
    ~Lock() { section_.Leave(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const CCriticalSection& section_;
  };

 private:
  mutable std::recursive_mutex mutex_;
};
