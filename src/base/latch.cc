#include "base/latch.h"

namespace vorrel {

bool Latch::Set(std::optional<Error> err) {
  {
    MutexLock lock(mu_);
    if (set_.load()) return false;
    err_ = std::move(err);
    set_.store(true);
  }
  // Outside the lock: the event's callbacks may take other locks.
  event_.Notify();
  return true;
}

}  // namespace vorrel
