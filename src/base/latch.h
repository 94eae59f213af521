#pragma once

// Latch: a one-shot event that carries the error value of its first setting, for "this has
// ended, and why" shared between threads.

#include <atomic>
#include <optional>

#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"

namespace vorrel {

// A one-shot event carrying the error value of its first setting. Reading it (IsSet, error)
// takes no lock; setting is serialised by its own lock. The flag is sequentially consistent so
// that two threads each setting one flag and reading the other's cannot both miss.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Stores `err`, marks the latch set and fires its event. True for the first call only.
  bool Set(std::optional<Error> err = std::nullopt);
  bool IsSet() const { return set_.load(); }
  // The first setting's error (may be none). Only meaningful once IsSet().
  const std::optional<Error>& error() const { return err_; }
  // The error, or `fallback` when the latch was set without one.
  Error ErrorOr(Error fallback) const { return err_ ? *err_ : std::move(fallback); }
  // Fires at the first setting, also for waiters that start later.
  const Event& event() const { return event_; }

 private:
  Mutex mu_;
  // Written once, under mu_, before set_ becomes true; read-only afterwards.
  std::optional<Error> err_;
  std::atomic<bool> set_{false};
  Event event_;
};

}  // namespace vorrel
