#include "rpc/call_thread.h"

#include <pthread.h>

#include <system_error>

namespace vorrel::rpc {

CallThread::CallThread(const char* name, std::function<void()> work)
    : name_(name), work_(std::move(work)) {}

CallThread::~CallThread() { Stop(); }

Status CallThread::Start() {
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return Error::Wrap("could not start call thread", Error(e.what()));
    }
  }
  {
    MutexLock lock(mu_);
    busy_ = true;
  }
  // Woken after the lock is given back, so that the call thread does not wake only to block
  // on the lock the owner still holds: a second wake-up on every call otherwise.
  cv_.NotifyAll();
  return OkStatus();
}

void CallThread::Wait() {
  MutexLock lock(mu_);
  owner_waiting_ = true;
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return !busy_;
  });
  owner_waiting_ = false;
}

void CallThread::Stop() {
  if (!thread_.joinable()) return;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  thread_.join();
}

void CallThread::loop() {
  pthread_setname_np(pthread_self(), name_);
  mu_.Lock();
  for (;;) {
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return busy_ || stopping_;
    });
    // A run asked for before Stop still runs: its owner waits for it either way.
    if (!busy_) break;
    // The lock is not held while the handler runs: Wait must be able to look at busy_.
    mu_.Unlock();
    work_();
    mu_.Lock();
    busy_ = false;
    // Nobody else waits on cv_ while a run is in progress: only the owner needs waking, and
    // it is woken with the lock given back (as in Start). The object outlives the notify: the
    // owner destroys it only after joining this thread.
    if (owner_waiting_) {
      mu_.Unlock();
      cv_.NotifyAll();
      mu_.Lock();
    }
  }
  mu_.Unlock();
}

}  // namespace vorrel::rpc
