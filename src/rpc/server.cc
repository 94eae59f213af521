#include "rpc/server.h"

#include <pthread.h>

#include <cerrno>
#include <system_error>

#include "base/strings.h"

namespace vorrel::rpc {

// ---- MethodRegistry

namespace {

std::string shapeText(const MethodEntry& m) {
  switch (m.shape) {
    case MethodShape::kInvalid:
      return "invalid";
    case MethodShape::kUnary:
      return "unary";
    case MethodShape::kStreamWithRequest:
      return "stream with request";
    case MethodShape::kStream:
      return "stream";
  }
  return "MethodShape(" + std::to_string(static_cast<int>(m.shape)) + ")";
}

// Whether the entry carries everything its shape needs to be served.
bool servable(const MethodEntry& m) {
  switch (m.shape) {
    case MethodShape::kUnary:
    case MethodShape::kStreamWithRequest:
      return m.codec != nullptr && m.new_request && m.adaptor;
    case MethodShape::kStream:
      return static_cast<bool>(m.adaptor);
    case MethodShape::kInvalid:
      break;
  }
  return false;
}

}  // namespace

Status MethodRegistry::Register(void* server, const Description& description) {
  const int n = description.NumMethods();
  for (int i = 0; i < n; ++i) {
    MethodEntry m = description.Method(i);
    if (!m.present) {
      return Error("Description returned invalid method for index " + std::to_string(i));
    }
    if (!servable(m)) {
      std::string type = shapeText(m);
      if (m.shape != MethodShape::kInvalid) type += " without codec, request type or adaptor";
      return Error("unknown method type: " + type);
    }
    std::string path = m.path;
    methods_.insert_or_assign(std::move(path), Entry{server, std::move(m)});
  }
  return OkStatus();
}

Status MethodRegistry::HandleCall(Stream& stream, std::string_view path) const {
  auto it = methods_.find(std::string(path));
  if (it == methods_.end()) {
    return Error::OfClass(kProtocolError, "unknown rpc: " + QuoteControls(path));
  }
  const Entry& e = it->second;
  const MethodEntry& m = e.method;
  RecordPtr request = NoRecord();
  if (m.shape != MethodShape::kStream) {
    request = m.new_request();
    VORREL_RETURN_IF_ERROR(stream.Receive(request.get(), *m.codec));
    if (m.shape == MethodShape::kUnary) stream.DiscardFurtherMessages();
  }
  Result<RecordPtr> reply = m.adaptor(e.server, stream.context(), request.get(), stream);
  if (!reply.ok()) return std::move(reply).error();
  if (*reply != nullptr) {
    if (m.codec == nullptr) return Error::OfClass(kInternalError, "reply without codec");
    return stream.Send(reply->get(), *m.codec);
  }
  return stream.CloseSend();
}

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

RpcServer::RpcServer(const MethodRegistry& registry, ManagerOptions options)
    : registry_(registry), options_(options) {}

Status RpcServer::Serve(const ContextPtr& ctx, Listener& listener) {
  TaskGroup group(ctx);
  Status st = group.Run("rpc-lclose", [&listener](const ContextPtr& gctx) {
    gctx->done().Wait();
    (void)listener.Close();
  });
  if (!st.ok()) return st;
  for (;;) {
    Result<std::unique_ptr<Conn>> conn = listener.Accept();
    if (conn.ok()) {
      // A shared_ptr only so that the task's function stays copyable; the task is its owner.
      auto owned = std::make_shared<std::unique_ptr<Conn>>(std::move(*conn));
      // A thread that cannot start drops (and so closes) the connection; serving goes on.
      (void)group.Run("rpc-conn", [this, owned](const ContextPtr& gctx) {
        (void)ServeConnection(gctx, std::move(*owned));
      });
      continue;
    }
    Error err = std::move(conn).error();
    if (IsTemporaryAcceptError(err)) continue;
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
  Result<std::unique_ptr<ConnectionManager>> created =
      ConnectionManager::Create(std::move(transport), options_);
  if (!created.ok()) return std::move(created).error();
  ConnectionManager& m = **created;
  std::optional<Error> loop_err;
  for (;;) {
    Result<ServerStream> next = m.NextServerStream(ctx);
    if (!next.ok()) {
      loop_err = std::move(next).error();
      break;
    }
    Stream& stream = *next->stream;
    Status call = registry_.HandleCall(stream, next->path);
    Status sent = call.ok() ? stream.CloseSend() : stream.SendError(call.error());
    // A stream cancelled while its last packet went out (the peer already moved on to its next
    // call) is no reason to end the connection; the next request tells whether it lives.
    if (!sent.ok() && !stream.IsCancelled()) {
      loop_err = std::move(sent).error();
      break;
    }
  }
  Status closed = m.Close();
  if (!closed.ok()) {
    return Error(loop_err->text() + "; " + closed.error().text());
  }
  return *loop_err;
}

}  // namespace vorrel::rpc
