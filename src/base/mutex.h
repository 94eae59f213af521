#pragma once

// Annotated wrappers of std::mutex and std::condition_variable. Every lock in the program is a
// Mutex, so that the clang-tsa preset can check what each one guards.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace vorrel {

class VORREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VORREL_ACQUIRE() { mu_.lock(); }
  void Unlock() VORREL_RELEASE() { mu_.unlock(); }
  bool TryLock() VORREL_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Documents (and, under clang, tells the analysis) that the caller holds the lock.
  void AssertHeld() const VORREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class VORREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VORREL_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() VORREL_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable bound to a Mutex. Waits always take a predicate, so spurious wake-ups
// never leak out. A wait parks in the kernel at once: no spinning, so a waiting thread costs
// the host no CPU.
class CondVar {
 public:
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) VORREL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock, pred);
    lock.release();
  }

  // Returns the predicate's value when the wait ends (false on time-out).
  template <typename Pred>
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline, Pred pred)
      VORREL_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool ok = cv_.wait_until(lock, deadline, pred);
    lock.release();
    return ok;
  }

  void NotifyOne() { cv_.notify_one(); }

  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vorrel
