#include "base/task_group.h"

#include <pthread.h>

#include <system_error>

namespace vorrel {

TaskGroup::TaskGroup(const ContextPtr& parent) : ctx_(Context::WithCancel(parent)) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  mu_.AssertHeld();
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

Status TaskGroup::Run(const char* name, std::function<void(const ContextPtr&)> fn) {
  std::vector<std::thread> done;
  Status st;
  {
    MutexLock lock(mu_);
    reapLocked(done);
    const uint64_t id = next_++;
    try {
      threads_.emplace(id, std::thread([this, id, name, fn = std::move(fn)] {
                         pthread_setname_np(pthread_self(), name);
                         fn(ctx_);
                         MutexLock l(mu_);
                         finished_.push_back(id);
                         --running_;
                         cv_.NotifyAll();
                       }));
      ++running_;
    } catch (const std::system_error& e) {
      st = Error::Wrap("could not start task", Error(e.what()));
    }
  }
  // Their functions have returned; joining only waits for the threads to exit.
  for (std::thread& t : done) t.join();
  return st;
}

void TaskGroup::Reap() {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    reapLocked(done);
  }
  for (std::thread& t : done) t.join();
}

void TaskGroup::Wait() {
  std::vector<std::thread> done;
  {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return running_ == 0; });
    reapLocked(done);
  }
  for (std::thread& t : done) t.join();
}

}  // namespace vorrel
