#include "base/event.h"

#include <memory>
#include <vector>

namespace vorrel {

Event::~Event() = default;

bool Event::Notify() {
  MutexLock lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  fired_.store(true, std::memory_order_release);
  cv_.NotifyAll();
  // Run callbacks one at a time without the lock, so that a callback may itself notify other
  // events or take other locks; a callback's destructor waits for running_ to move on.
  while (!callbacks_.empty()) {
    EventCallback* cb = callbacks_.front();
    callbacks_.pop_front();
    cb->registered_ = false;
    running_ = cb;
    running_thread_ = std::this_thread::get_id();
    // Copy: the callback object may be destroyed by its owner as soon as running_ clears.
    std::function<void()> fn = cb->fn_;
    mu_.Unlock();
    fn();
    mu_.Lock();
    running_ = nullptr;
    cv_.NotifyAll();
  }
  return true;
}

void Event::Wait() const {
  if (fired()) return;
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this] { return fired_.load(std::memory_order_relaxed); });
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  if (fired()) return true;
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, deadline, [this] { return fired_.load(std::memory_order_relaxed); });
}

EventCallback::EventCallback(const Event& event, std::function<void()> fn)
    : event_(const_cast<Event&>(event)), fn_(std::move(fn)) {
  {
    MutexLock lock(event_.mu_);
    if (!event_.fired_.load(std::memory_order_relaxed)) {
      event_.callbacks_.push_back(this);
      pos_ = std::prev(event_.callbacks_.end());
      registered_ = true;
      return;
    }
  }
  fn_();
}

EventCallback::~EventCallback() {
  MutexLock lock(event_.mu_);
  if (registered_) {
    event_.callbacks_.erase(pos_);
    registered_ = false;
    return;
  }
  if (event_.running_ == this && event_.running_thread_ != std::this_thread::get_id()) {
    event_.cv_.Wait(event_.mu_, [this] {
      event_.mu_.AssertHeld();
      return event_.running_ != this;
    });
  }
}

size_t FirstFired(std::initializer_list<const Event*> events) {
  size_t i = 0;
  for (const Event* e : events) {
    if (e->fired()) return i;
    ++i;
  }
  return kNoEvent;
}

namespace {

size_t waitAny(std::initializer_list<const Event*> events,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  size_t first = FirstFired(events);
  if (first != kNoEvent) return first;
  Mutex mu;
  CondVar cv;
  bool woken = false;
  auto wake = [&] {
    MutexLock lock(mu);
    woken = true;
    cv.NotifyAll();
  };
  std::vector<std::unique_ptr<EventCallback>> cbs;
  cbs.reserve(events.size());
  for (const Event* e : events) cbs.push_back(std::make_unique<EventCallback>(*e, wake));
  {
    MutexLock lock(mu);
    if (deadline) {
      cv.WaitUntil(mu, *deadline, [&] { return woken; });
    } else {
      cv.Wait(mu, [&] { return woken; });
    }
  }
  // Callbacks unregister (and wait for a running one) before mu and cv go away.
  cbs.clear();
  return FirstFired(events);
}

}  // namespace

size_t WaitAny(std::initializer_list<const Event*> events) {
  return waitAny(events, std::nullopt);
}

size_t WaitAnyUntil(std::initializer_list<const Event*> events,
                    std::chrono::steady_clock::time_point deadline) {
  return waitAny(events, deadline);
}

}  // namespace vorrel
