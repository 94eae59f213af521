#include "dbus/connection.h"

#include <system_error>
#include <utility>

#include "dbus/address.h"

namespace vorrel::dbus {
namespace {

constexpr size_t kMaxAuthLine = 16 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

Error authProtocolError() { return Error("dbus: authentication protocol error"); }

}  // namespace

Result<std::string> Authenticate(Conn& conn, uid_t uid, std::string* leftover) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string identity;
  for (char c : std::to_string(uid)) {
    identity.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    identity.push_back(kHex[static_cast<uint8_t>(c) & 0xf]);
  }
  std::string hello(1, '\0');
  hello += "AUTH EXTERNAL " + identity + "\r\nBEGIN\r\n";
  Status w = conn.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
  if (!w.ok()) return authProtocolError();

  std::string in;
  size_t eol;
  while ((eol = in.find("\r\n")) == std::string::npos) {
    if (in.size() > kMaxAuthLine) return authProtocolError();
    uint8_t buf[512];
    auto n = conn.Read(buf);
    if (!n.ok()) return authProtocolError();
    in.append(reinterpret_cast<const char*>(buf), *n);
  }
  std::string line = in.substr(0, eol);
  if (leftover != nullptr) *leftover = in.substr(eol + 2);
  if (line == "REJECTED" || line.rfind("REJECTED ", 0) == 0) {
    return Error("dbus: authentication failed");
  }
  if (line.rfind("OK ", 0) != 0 || line.size() == 3) return authProtocolError();
  return line.substr(3);
}

Connection::Connection(std::unique_ptr<FdConn> conn, std::string guid, std::string leftover)
    : conn_(std::move(conn)), guid_(std::move(guid)), inbuf_(std::move(leftover)) {}

Connection::~Connection() {
  // Unregister first: the callback may be running on another thread right now, and it must be
  // finished before the object goes.
  ctx_cb_.reset();
  Close();
}

Result<std::unique_ptr<Connection>> Connection::Open(Context& ctx, std::string_view address,
                                                     uid_t uid) {
  if (ctx.cancelled()) return *ctx.err();
  auto fd = DialAddress(address);
  if (!fd.ok()) return fd.error();
  return openOnFd(ctx, std::move(*fd), uid);
}

Result<std::unique_ptr<Connection>> Connection::FromFd(Context& ctx, UniqueFd fd, uid_t uid) {
  if (ctx.cancelled()) return *ctx.err();
  return openOnFd(ctx, std::move(fd), uid);
}

Result<std::unique_ptr<Connection>> Connection::openOnFd(Context& ctx, UniqueFd fd, uid_t uid) {
  // The socket is bound to the context before the first byte goes out, so that a context
  // ending during authentication wakes the blocked read.
  auto sock = std::make_unique<FdConn>(std::move(fd));
  FdConn* raw_sock = sock.get();
  EventCallback early(ctx.done(), [raw_sock] { (void)raw_sock->Close(); });
  std::string leftover;
  auto guid = Authenticate(*raw_sock, uid, &leftover);
  if (!guid.ok()) {
    if (ctx.cancelled()) return *ctx.err();
    return guid.error();
  }
  std::unique_ptr<Connection> c(
      new Connection(std::move(sock), std::move(*guid), std::move(leftover)));
  Connection* raw = c.get();
  c->ctx_cb_ = std::make_unique<EventCallback>(
      ctx.done(), [raw] { raw->shutdownWith(Error(std::string(kClosedByUser))); });
  if (ctx.cancelled()) return *ctx.err();
  try {
    c->reader_ = std::thread([raw] { raw->readLoop(); });
  } catch (const std::system_error& e) {
    return Error(std::string("dbus: could not start the reader thread: ") + e.what());
  }
  return c;
}

Result<std::string> Connection::Hello(Context& ctx) {
  auto reply = Call(ctx, MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "Hello"));
  if (!reply.ok()) return reply.error();
  VORREL_RETURN_IF_ERROR(ExpectSignature(*reply, "s"));
  BodyReader r(*reply);
  auto name = r.String();
  if (!name.ok()) return name.error();
  VORREL_RETURN_IF_ERROR(r.Finish());
  return name;
}

Result<Message> Connection::Call(Context& ctx, Message call) {
  if (ctx.cancelled()) return *ctx.err();
  auto pending = std::make_shared<Pending>();
  uint32_t serial;
  std::string bytes;
  {
    MutexLock lock(mu_);
    if (close_error_) return *close_error_;
    serial = next_serial_++;
    if (next_serial_ == 0) next_serial_ = 1;
    call.type = MessageType::MethodCall;
    call.serial = serial;
    auto encoded = Encode(call);
    if (!encoded.ok()) return encoded.error();
    bytes = std::move(*encoded);
    pending_[serial] = pending;
  }
  // A failed write fails the connection, and with it this call, through shutdownWith.
  (void)send(std::move(bytes));
  WaitAny({&pending->done, &ctx.done()});
  if (pending->done.fired() && !pending->from_close) return std::move(*pending->reply);
  if (ctx.cancelled()) {
    MutexLock lock(mu_);
    pending_.erase(serial);
    return *ctx.err();
  }
  return std::move(*pending->reply);
}

Status Connection::Emit(Message msg) {
  std::string bytes;
  {
    MutexLock lock(mu_);
    if (close_error_) return *close_error_;
    msg.serial = next_serial_++;
    if (next_serial_ == 0) next_serial_ = 1;
    auto encoded = Encode(msg);
    if (!encoded.ok()) return encoded.error();
    bytes = std::move(*encoded);
  }
  return send(std::move(bytes));
}

void Connection::SetSignalQueue(Queue<Message>* queue) {
  MutexLock lock(mu_);
  signals_ = queue;
}

void Connection::Close() {
  shutdownWith(Error(std::string(kClosedByUser)));
  MutexLock lock(join_mu_);
  if (reader_.joinable()) reader_.join();
}

Error Connection::close_error() const {
  MutexLock lock(mu_);
  return close_error_.value_or(Error(std::string(kClosedByUser)));
}

Status Connection::send(std::string bytes) {
  {
    MutexLock lock(mu_);
    if (close_error_) return *close_error_;
    outbox_.push_back(std::move(bytes));
    if (writing_) return OkStatus();
    writing_ = true;
  }
  for (;;) {
    std::vector<std::string> batch;
    {
      MutexLock lock(mu_);
      if (outbox_.empty() || close_error_) {
        writing_ = false;
        outbox_.clear();
        return OkStatus();
      }
      batch.swap(outbox_);
    }
    for (const std::string& b : batch) {
      Status s = conn_->Write({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
      if (!s.ok()) {
        {
          MutexLock lock(mu_);
          writing_ = false;
          outbox_.clear();
        }
        shutdownWith(s.error());
        return s.error();
      }
    }
  }
}

void Connection::readLoop() {
  std::string chunk(kReadChunk, '\0');
  auto fill = [&](size_t want) -> Status {
    while (inbuf_.size() < want) {
      auto n = conn_->Read({reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()});
      if (!n.ok()) return n.error();
      inbuf_.append(chunk.data(), *n);
    }
    return OkStatus();
  };
  for (;;) {
    Status s = fill(kFixedHeaderSize);
    if (!s.ok()) return shutdownWith(s.error());
    auto len = MessageLength(std::string_view(inbuf_).substr(0, kFixedHeaderSize));
    if (!len.ok()) return shutdownWith(len.error());
    s = fill(*len);
    if (!s.ok()) return shutdownWith(s.error());
    auto msg = Decode(std::string_view(inbuf_).substr(0, *len));
    inbuf_.erase(0, *len);
    if (!msg.ok()) return shutdownWith(msg.error());
    route(std::move(*msg));
    if (closed_event_.fired()) return;
  }
}

void Connection::route(Message msg) {
  switch (msg.type) {
    case MessageType::MethodReturn:
    case MessageType::Error: {
      std::shared_ptr<Pending> p;
      {
        MutexLock lock(mu_);
        auto it = pending_.find(*msg.reply_serial);
        if (it == pending_.end()) return;  // a reply nobody waits for any more
        p = std::move(it->second);
        pending_.erase(it);
      }
      if (msg.type == MessageType::Error) {
        p->reply.emplace(Error(ErrorReplyText(msg)));
      } else {
        p->reply.emplace(std::move(msg));
      }
      p->done.Notify();
      return;
    }
    case MessageType::Signal: {
      Queue<Message>* q;
      {
        MutexLock lock(mu_);
        q = signals_;
      }
      // Waits for room rather than dropping; closing the connection ends the wait.
      if (q != nullptr) (void)q->Push(std::move(msg), {&closed_event_});
      return;
    }
    default:
      // The bus and the service manager never call their clients; a stray call is ignored.
      return;
  }
}

void Connection::shutdownWith(Error why) {
  std::map<uint32_t, std::shared_ptr<Pending>> failed;
  {
    MutexLock lock(mu_);
    if (close_error_) return;
    close_error_ = why;
    failed.swap(pending_);
  }
  for (auto& [serial, p] : failed) {
    p->reply.emplace(why);
    p->from_close = true;
    p->done.Notify();
  }
  closed_event_.Notify();
  (void)conn_->Close();
}

}  // namespace vorrel::dbus
