#pragma once

// TaskGroup: threads counted under one cancellable context, for a loop that starts a thread
// per piece of work and must wait for them all before it returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vorrel {

// Threads counted under one cancellable context. Threads: one per Run, named by the caller;
// each exits when its function returns. Wait() joins them all; finished ones are also joined
// by the next Run, so a long-lived group does not pile them up.
class TaskGroup {
 public:
  explicit TaskGroup(const ContextPtr& parent);
  // Cancels and waits.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn(context())` on a new thread named `name` (at most 15 characters).
  Status Run(const char* name, std::function<void(const ContextPtr&)> fn);
  void Cancel() { ctx_->Cancel(); }
  // Blocks until every started function has returned, and joins their threads.
  void Wait();
  // Joins the threads whose functions have returned, without waiting for the others.
  void Reap();
  const ContextPtr& context() const { return ctx_; }

 private:
  void reapLocked(std::vector<std::thread>& out) VORREL_REQUIRES(mu_);

  const ContextPtr ctx_;
  Mutex mu_;
  CondVar cv_;
  // Guarded by mu_: running and finished (not yet joined) threads by task number.
  std::unordered_map<uint64_t, std::thread> threads_ VORREL_GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ VORREL_GUARDED_BY(mu_);
  uint64_t next_ VORREL_GUARDED_BY(mu_) = 0;
  size_t running_ VORREL_GUARDED_BY(mu_) = 0;
};

}  // namespace vorrel
