#pragma once

// The policy in force, shared by the run step (which replaces it when the policy file changes)
// and the calls (which take it once per connection). Null when no policy is configured.
//
// Thread-safety: Get and Set from any thread.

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
  }

 private:
  mutable Mutex mu_;
  PolicyPtr policy_ VORREL_GUARDED_BY(mu_);
};

}  // namespace vorrel::access
