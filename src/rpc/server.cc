#include "rpc/server.h"


#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorrel::rpc {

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

RpcServer::RpcServer(const MethodRegistry& registry, ManagerOptions options,
                     std::function<void()> connection_ended)
    : registry_(registry), options_(options), connection_ended_(std::move(connection_ended)) {}

void RpcServer::ReapEnded() {
  MutexLock lock(mu_);
  if (serving_ != nullptr) serving_->Reap();
}

Status RpcServer::Serve(const ContextPtr& ctx, Listener& listener) {
  TaskGroup group(ctx);
  Status st = group.Run("rpc-lclose", [&listener](const ContextPtr& gctx) {
    gctx->done().Wait();
    (void)listener.Close();
  });
  if (!st.ok()) return st;
  {
    MutexLock lock(mu_);
    serving_ = &group;
  }
  // Whatever ends serving: every connection is cancelled first, then waited for, so that the
  // cancel is what makes them end.
  auto finish = [&](Status result) {
    group.Cancel();
    group.Wait();
    MutexLock lock(mu_);
    serving_ = nullptr;
    return result;
  };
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
        if (connection_ended_) connection_ended_();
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
    if (ctx->cancelled()) return finish(OkStatus());
    return finish(std::move(err));
  }
}

Status RpcServer::ServeConnection(const ContextPtr& ctx, std::unique_ptr<Conn> transport) {
  ConnectionManager manager(std::move(transport), registry_, options_);
  return manager.Serve(ctx);
}

}  // namespace vorrel::rpc
