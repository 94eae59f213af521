#pragma once

// The policy in force, shared by the run step (which replaces it when the policy file changes)
// and the calls (which bind it to their caller once and check at each call whether it is
// still the one in force). Null when no policy is configured.
//
// Thread-safety: every method from any thread.

#include <atomic>
#include <cstdint>
#include <utility>

#include "access/policy.h"
#include "base/mutex.h"

namespace vorrel::access {

class PolicyHolder {
 public:
  PolicyPtr Get() const {
    MutexLock lock(mu_);
    return policy_;
  }
  void Set(PolicyPtr policy) {
    MutexLock lock(mu_);
    policy_ = std::move(policy);
    generation_.fetch_add(1, std::memory_order_release);
  }
  // Changes with every Set: a caller that bound the policy of one generation asks this, with no
  // lock, whether it must take the policy again.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable Mutex mu_;
  PolicyPtr policy_ VORREL_GUARDED_BY(mu_);
  std::atomic<uint64_t> generation_{0};
};

}  // namespace vorrel::access
