#pragma once

// Queue<T>: a bounded queue whose blocking operations also end when any of a list of events
// fires. A capacity of 0 makes it a rendezvous: Push returns only once a Pop has taken the
// item. Thread-safe; any number of pushers and poppers.

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "base/event.h"
#include "base/mutex.h"

namespace vorrel {

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room (for a rendezvous: for a taker) and enqueues `item`. Returns false, with
  // nothing enqueued, when one of `aborts` fires first.
  bool Push(T item, std::initializer_list<const Event*> aborts = {}) {
    Watch watch(*this, aborts);
    MutexLock lock(mu_);
    if (capacity_ == 0) {
      // Wait for the hand-over slot, offer the item, then wait for a taker.
      cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return !offered_ || watch.Fired(); });
      if (watch.Fired()) return false;
      items_.push_back(std::move(item));
      offered_ = true;
      const uint64_t ticket = ++offer_seq_;
      cv_.NotifyAll();
      cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return taken_seq_ >= ticket || watch.Fired(); });
      if (taken_seq_ >= ticket) return true;
      // Withdraw the offer: nobody took it.
      items_.clear();
      offered_ = false;
      cv_.NotifyAll();
      return false;
    }
    cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return items_.size() < capacity_ || watch.Fired(); });
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.NotifyAll();
    return true;
  }

  // Enqueues without waiting; false when full (for a rendezvous: when nobody waits to take).
  bool TryPush(T item) {
    MutexLock lock(mu_);
    if (capacity_ == 0 || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.NotifyAll();
    return true;
  }

  // Waits for an item and dequeues it; nullopt when one of `aborts` fires first.
  std::optional<T> Pop(std::initializer_list<const Event*> aborts = {}) {
    Watch watch(*this, aborts);
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&] {
        mu_.AssertHeld();
        return !items_.empty() || watch.Fired(); });
    if (items_.empty()) return std::nullopt;
    return takeLocked();
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return takeLocked();
  }

  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  // Wakes this queue's waiters when any of the watched events fires.
  class Watch {
   public:
    Watch(Queue& q, std::initializer_list<const Event*> events) : events_(events) {
      cbs_.reserve(events.size());
      for (const Event* e : events) {
        cbs_.push_back(std::make_unique<EventCallback>(*e, [&q] {
          MutexLock lock(q.mu_);
          q.cv_.NotifyAll();
        }));
      }
    }
    bool Fired() const { return FirstFired(events_) != kNoEvent; }

   private:
    std::initializer_list<const Event*> events_;
    std::vector<std::unique_ptr<EventCallback>> cbs_;
  };

  T takeLocked() VORREL_REQUIRES(mu_) {
    T item = std::move(items_.front());
    items_.pop_front();
    if (capacity_ == 0) {
      offered_ = false;
      ++taken_seq_;
    }
    cv_.NotifyAll();
    return item;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  // Guarded by mu_.
  std::deque<T> items_ VORREL_GUARDED_BY(mu_);
  // Rendezvous only, guarded by mu_: an item is on offer; offers made and taken so far.
  bool offered_ VORREL_GUARDED_BY(mu_) = false;
  uint64_t offer_seq_ VORREL_GUARDED_BY(mu_) = 0;
  uint64_t taken_seq_ VORREL_GUARDED_BY(mu_) = 0;
};

}  // namespace vorrel
