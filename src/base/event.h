#pragma once

// One-shot events and waiting for the first of several of them. Everything in the program that
// waits for "this or that" (a latch, a cancelled context, a queue) is built on these, so that
// no thread ever polls or sleeps.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace vorrel {

class EventCallback;

// A one-shot notification: false until the first Notify, then true for good. Waiters that start
// after it fired return at once. Thread-safe.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Fires the event and runs the registered callbacks on this thread. Returns true for the
  // first call only.
  bool Notify();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait() const;
  // Returns false when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class EventCallback;

  mutable Mutex mu_;
  mutable CondVar cv_;
  // Written under mu_; read without it.
  std::atomic<bool> fired_{false};
  // Guarded by mu_: callbacks not yet run, and the one running now (with its thread).
  std::list<EventCallback*> callbacks_ VORREL_GUARDED_BY(mu_);
  EventCallback* running_ VORREL_GUARDED_BY(mu_) = nullptr;
  std::thread::id running_thread_ VORREL_GUARDED_BY(mu_);
};

// Runs `fn` once when `event` fires: at once, on the constructing thread, when it already has;
// otherwise on the thread that calls Notify. The destructor unregisters the callback; when `fn`
// is running on another thread at that moment, it waits until `fn` has returned, so `fn` may
// use objects that the callback's owner destroys right after. `event` must outlive this object.
class EventCallback {
 public:
  EventCallback(const Event& event, std::function<void()> fn);
  ~EventCallback();
  EventCallback(const EventCallback&) = delete;
  EventCallback& operator=(const EventCallback&) = delete;

 private:
  friend class Event;
  Event& event_;
  std::function<void()> fn_;
  // Guarded by event_.mu_: where this callback sits in event_.callbacks_, while it does.
  std::list<EventCallback*>::iterator pos_;
  bool registered_ = false;
};

inline constexpr size_t kNoEvent = static_cast<size_t>(-1);

// Waits until one of `events` (none null) has fired and returns the index of the first fired
// one in list order.
size_t WaitAny(std::initializer_list<const Event*> events);
// As WaitAny, but returns kNoEvent when the deadline passes first.
size_t WaitAnyUntil(std::initializer_list<const Event*> events,
                    std::chrono::steady_clock::time_point deadline);

// The index of the first fired event of `events`, or kNoEvent.
size_t FirstFired(std::initializer_list<const Event*> events);

}  // namespace vorrel
