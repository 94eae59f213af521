#pragma once

// The top of the transport: RpcServer accepts connections from a Listener (base/conn.h) and
// serves each on a thread of its own through a ConnectionManager (manager.h), one call after
// the other; MethodRegistry maps method paths to the entries of a service description
// (method.h) and performs one call on a Stream (stream.h). Records stay opaque here: the
// entry's codec and adaptor are the only code that knows their types.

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
#include "base/mutex.h"
#include "base/result.h"
#include "rpc/manager.h"
#include "rpc/method.h"
#include "rpc/stream.h"

namespace vorrel::rpc {

// A method table filled before serving and read-only afterwards; HandleCall is safe from any
// number of threads at once.
class MethodRegistry {
 public:
  MethodRegistry() = default;
  MethodRegistry(const MethodRegistry&) = delete;
  MethodRegistry& operator=(const MethodRegistry&) = delete;

  // Files every entry of `description` under its path, with `server` (the handler set, which
  // outlives the registry) behind it. A later entry with the same path replaces the earlier
  // one. Stops at the first entry it cannot serve; entries filed before it stay.
  Status Register(void* server, const Description& description);

  // Performs one call: decodes the request from `stream`, calls the handler and sends its reply
  // (or closes the sending side when it returns none). Returns the error the peer should get.
  Status HandleCall(Stream& stream, std::string_view path) const;

  size_t size() const { return methods_.size(); }

 private:
  struct Entry {
    void* server;
    MethodEntry method;
  };
  std::unordered_map<std::string, Entry> methods_;
};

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

// Whether an accept error is one to retry at once (interrupted, out of descriptors, would
// block, timed out, reset or aborted by the peer).
bool IsTemporaryAcceptError(const Error& err);

// Thread-safety: Serve from one thread; ServeConnection from any.
class RpcServer {
 public:
  // `registry` outlives the server.
  explicit RpcServer(const MethodRegistry& registry, ManagerOptions options = {});

  // Accepts and serves connections until accepting fails for good (that error, its text
  // unchanged) or `ctx` is cancelled (no error). Returns only after every connection, and every
  // handler still running, has ended. Threads: the listener closer ("rpc-lclose", closes the
  // listener once serving is cancelled) and one "rpc-conn" per connection.
  Status Serve(const ContextPtr& ctx, Listener& listener);

  // Serves one connection until it ends and returns why it ended.
  Status ServeConnection(const ContextPtr& ctx, std::unique_ptr<Conn> transport);

 private:
  const MethodRegistry& registry_;
  const ManagerOptions options_;
};

}  // namespace vorrel::rpc
