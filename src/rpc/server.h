#pragma once

// The top of the transport: RpcServer accepts connections from a Listener (base/conn.h) and
// serves each on a thread of its own through a ConnectionManager (manager.h), which runs the
// calls of the methods filed in a MethodRegistry (registry.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/task_group.h"
#include "rpc/manager.h"
#include "rpc/registry.h"

namespace vorrel::rpc {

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

// Thread-safety: Serve from one thread; ServeConnection and ReapEnded from any.
class RpcServer {
 public:
  // `registry` outlives the server. `connection_ended` (may be empty) is called on a
  // connection's thread as it ends, during Serve.
  explicit RpcServer(const MethodRegistry& registry, ManagerOptions options = {},
                     std::function<void()> connection_ended = {});

  // Accepts and serves connections until accepting fails for good (that error, its text
  // unchanged) or `ctx` is cancelled (no error). Returns only after every connection, and every
  // handler still running, has ended. Threads: the listener closer ("rpc-lclose", closes the
  // listener once serving is cancelled) and one "rpc-conn" per connection.
  Status Serve(const ContextPtr& ctx, Listener& listener);

  // Serves one connection until it ends and returns why it ended.
  Status ServeConnection(const ContextPtr& ctx, std::unique_ptr<Conn> transport);

  // Joins the threads of the connections that have ended; the next accept does the same.
  void ReapEnded();

 private:
  const MethodRegistry& registry_;
  const ManagerOptions options_;
  const std::function<void()> connection_ended_;

  Mutex mu_;
  // The threads of Serve's connections, while it runs.
  TaskGroup* serving_ VORREL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace vorrel::rpc
