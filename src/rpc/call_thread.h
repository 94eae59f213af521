#pragma once

// CallThread: the thread on which a connection runs the handlers that may block, so that the
// connection's own thread goes on reading the peer's packets during the call. It is started
// at the first such call and parks between calls: an idle connection keeps one thread, and a
// call costs one wake-up instead of a thread start.

#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace vorrel::rpc {

// Threads: one, named by the owner, started by the first Start; it runs `work` once per Start
// and exits when Stop() (or the destructor) is called and the current run has returned.
// Thread-safety: Start, Wait and Stop from the owner's thread only; `work` runs on the call
// thread, and what the owner wrote before Start is visible to it.
class CallThread {
 public:
  // `name` (at most 15 characters) outlives the object.
  CallThread(const char* name, std::function<void()> work);
  // Stops and joins.
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs `work` once on the call thread, starting the thread if it is not running yet.
  // REQUIRES: no run in progress (Wait() has returned since the last Start). Fails only when
  // no thread can be started; nothing runs then.
  Status Start();
  // Blocks until the run started last has returned; at once when none is in progress.
  void Wait();
  // Lets the thread exit once its run has returned, and joins it.
  void Stop();

 private:
  void loop();

  // Set at construction, then read-only.
  const char* const name_;
  const std::function<void()> work_;

  Mutex mu_;
  CondVar cv_;
  // A run was asked for and has not returned yet.
  bool busy_ VORREL_GUARDED_BY(mu_) = false;
  bool stopping_ VORREL_GUARDED_BY(mu_) = false;
  // The owner waits for the run to return: only then does the thread notify on finishing.
  bool owner_waiting_ VORREL_GUARDED_BY(mu_) = false;

  // Owner's thread only.
  std::thread thread_;
};

}  // namespace vorrel::rpc
