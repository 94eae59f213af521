#include "rpc/server.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <system_error>


namespace vorrel::rpc {

// ---- TaskGroup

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

// ---- RpcServer

bool IsTemporaryAcceptError(const Error& err) {
  switch (err.sys_errno()) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptBackoff::After(const Error& err) {
  if (err.sys_errno() != EMFILE && err.sys_errno() != ENFILE) return std::chrono::milliseconds(0);
  const std::chrono::milliseconds pause = next_;
  next_ = std::min(next_ * 2, kMost);
  return pause;
}

void MemoryTrimmer::ConnectionEnded() {
  MutexLock lock(mu_);
  if (pending_) return;
  pending_ = true;
  cv_.NotifyAll();
}

void MemoryTrimmer::Run(const Event& stop, const std::function<void()>& before_trim) {
  EventCallback on_stop(stop, [this] {
    MutexLock lock(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  });
  mu_.Lock();
  for (;;) {
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return pending_ || stopped_;
    });
    if (stopped_) break;
    // Let the connections that end together end first: one trim for all of them.
    cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + kDelay, [&] {
      mu_.AssertHeld();
      return stopped_;
    });
    if (stopped_) break;
    pending_ = false;
    mu_.Unlock();
    before_trim();
    ::malloc_trim(0);
    mu_.Lock();
  }
  mu_.Unlock();
}

RpcServer::RpcServer(const MethodRegistry& registry, ManagerOptions options)
    : registry_(registry), options_(options) {}

Status RpcServer::Serve(const ContextPtr& ctx, Listener& listener) {
  TaskGroup group(ctx);
  Status st = group.Run("rpc-lclose", [&listener](const ContextPtr& gctx) {
    gctx->done().Wait();
    (void)listener.Close();
  });
  if (!st.ok()) return st;
  st = group.Run("rpc-trim", [this, &group](const ContextPtr& gctx) {
    trimmer_.Run(gctx->done(), [&group] { group.Reap(); });
  });
  if (!st.ok()) return st;
  AcceptBackoff backoff;
  for (;;) {
    Result<std::unique_ptr<Conn>> conn = listener.Accept();
    if (conn.ok()) {
      backoff.Reset();
      // A shared_ptr only so that the task's function stays copyable; the task is its owner.
      auto owned = std::make_shared<std::unique_ptr<Conn>>(std::move(*conn));
      // A thread that cannot start drops (and so closes) the connection; serving goes on.
      (void)group.Run("rpc-conn", [this, owned](const ContextPtr& gctx) {
        (void)ServeConnection(gctx, std::move(*owned));
        trimmer_.ConnectionEnded();
      });
      continue;
    }
    Error err = std::move(conn).error();
    if (IsTemporaryAcceptError(err)) {
      const std::chrono::milliseconds pause = backoff.After(err);
      // Cancelling serving ends the pause (and then the listener closer fails the accept).
      if (pause.count() > 0) {
        group.context()->done().WaitUntil(std::chrono::steady_clock::now() + pause);
      }
      continue;
    }
    if (ctx->cancelled()) {
      group.Wait();
      group.Cancel();
      return OkStatus();
    }
    group.Cancel();
    group.Wait();
    return err;
  }
}

Status RpcServer::ServeConnection(const ContextPtr& ctx, std::unique_ptr<Conn> transport) {
  ConnectionManager manager(std::move(transport), registry_, options_);
  return manager.Serve(ctx);
}

}  // namespace vorrel::rpc
