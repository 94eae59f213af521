#pragma once

// The top of the transport: RpcServer accepts connections from a Listener (base/conn.h) and
// serves each on a thread of its own through a ConnectionManager (manager.h), which runs the
// calls of the methods filed in a MethodRegistry (registry.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/result.h"
#include "rpc/manager.h"
#include "rpc/registry.h"

namespace vorrel::rpc {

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

// Whether an accept error is one to retry (interrupted, out of descriptors, would block, timed
// out, reset or aborted by the peer).
bool IsTemporaryAcceptError(const Error& err);

// How long to wait before accepting again after running out of descriptors (EMFILE, ENFILE):
// 5 ms, doubling up to 1 s, back to the start after a successful accept. Retrying at once
// would keep a core busy for as long as descriptors stay exhausted. Other temporary errors
// are retried at once.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMost{1000};

  // The pause before the next accept after `err` (zero for errors other than EMFILE/ENFILE).
  std::chrono::milliseconds After(const Error& err);
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

// Gives memory that ended connections freed back to the system. The allocator keeps freed
// memory in its per-thread arenas, so after many connections have ended the process would
// stay at its peak size; a trim a second after connections end (at most one a second)
// returns it. Thread-safety: ConnectionEnded from any thread; Run on one.
class MemoryTrimmer {
 public:
  static constexpr std::chrono::milliseconds kDelay{1000};

  // Asks for a trim after kDelay.
  void ConnectionEnded();
  // Trims when asked, until `stop` fires; `before_trim` runs first each time (it joins the
  // threads of ended connections, whose stacks would otherwise stay mapped).
  void Run(const Event& stop, const std::function<void()>& before_trim);

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ VORREL_GUARDED_BY(mu_) = false;
  bool stopped_ VORREL_GUARDED_BY(mu_) = false;
};

// Thread-safety: Serve from one thread; ServeConnection from any.
class RpcServer {
 public:
  // `registry` outlives the server.
  explicit RpcServer(const MethodRegistry& registry, ManagerOptions options = {});

  // Accepts and serves connections until accepting fails for good (that error, its text
  // unchanged) or `ctx` is cancelled (no error). Returns only after every connection, and every
  // handler still running, has ended. Threads: the listener closer ("rpc-lclose", closes the
  // listener once serving is cancelled), the memory trimmer ("rpc-trim", ends with serving)
  // and one "rpc-conn" per connection.
  Status Serve(const ContextPtr& ctx, Listener& listener);

  // Serves one connection until it ends and returns why it ended.
  Status ServeConnection(const ContextPtr& ctx, std::unique_ptr<Conn> transport);

 private:
  const MethodRegistry& registry_;
  const ManagerOptions options_;
  MemoryTrimmer trimmer_;
};

}  // namespace vorrel::rpc
