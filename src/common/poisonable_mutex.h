// A mutex that remembers when a holder left it by an exception: later lock attempts are
// refused instead of handing out state that may be half-changed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace signalyard::common {

class PoisonableMutex {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }

   private:
    friend class PoisonableMutex;
    explicit Lock(PoisonableMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  // Blocks until the mutex is free; nullopt when an earlier holder left by an exception.
  std::optional<Lock> lock() {
    Lock lock(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Lock>(std::move(lock));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace signalyard::common
