#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orv {

// A value behind a mutex. When an exception leaves a locked scope the value is marked poisoned, as its
// invariants may be broken; owners map a poisoned lock to their fixed "lock unavailable" texts.
template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Lock(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Empty when the lock is poisoned.
  std::optional<Lock> lock() {
    Lock guard(*this);
    if (poisoned_) {
      return std::nullopt;
    }
    return std::optional<Lock>(std::move(guard));
  }

  // For owners that use the data whatever happened before.
  Lock lock_ignoring_poison() { return Lock(*this); }

  // Without waiting: empty when another holder has the mutex. A poisoned value is still taken (the caller
  // checks is_poisoned()); releasing it untouched leaves the mark as it was.
  std::optional<Lock> try_lock_ignoring_poison() {
    std::unique_lock<std::mutex> attempt(mutex_, std::try_to_lock);
    if (!attempt.owns_lock()) {
      return std::nullopt;
    }
    return std::optional<Lock>(Lock(*this, std::move(attempt)));
  }

  bool is_poisoned() const { return poisoned_; }
  void poison_for_testing() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_ = false;
  T value_{};
};

}  // namespace orv
