#pragma once

// One D-Bus connection: dialled from an address, authenticated with EXTERNAL, then carrying
// method calls (matched to their replies by serial) and incoming signals (handed to a
// registered queue). It assumes only a connected stream socket below it.
//
// Threads: one reader per connection (reads and routes messages; exits when the socket fails
// or the connection is closed; joined by Close). Closing also happens, without the join, when
// the context given to Open ends: the socket is shut down, pending calls fail and the reader
// exits; the owner's Close then joins it.
// Thread-safety: Call, Hello, SetSignalQueue, Close and the accessors from any thread.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/fd_conn.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "dbus/message.h"

namespace vorrel::dbus {

inline constexpr std::string_view kClosedByUser = "dbus: connection closed by user";

class Connection {
 public:
  // Dials `address`, authenticates with EXTERNAL as `uid` and starts the reader. `ctx` must
  // outlive the connection; when it ends, the connection is closed.
  static Result<std::unique_ptr<Connection>> Open(Context& ctx, std::string_view address,
                                                  uid_t uid);
  // Adopts an already connected socket (tests, socket pairs); then as Open.
  static Result<std::unique_ptr<Connection>> FromFd(Context& ctx, UniqueFd fd, uid_t uid);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Registers with the bus (org.freedesktop.DBus.Hello) and returns the unique name.
  Result<std::string> Hello(Context& ctx);

  // Sends `call` (its serial is assigned here) and waits for the reply. An error reply becomes
  // an error with the reply's text (ErrorReplyText). Fails with the context's error ("context
  // canceled") when `ctx` ends first, and with the connection's close error when it closes.
  Result<Message> Call(Context& ctx, Message call);

  // Sends a message that expects no reply (a signal); its serial is assigned here.
  Status Emit(Message msg);

  // From now on, incoming signals are pushed onto `queue`; when it is full the reader waits
  // for room (signals are not dropped) or for the connection to close. `queue` must outlive
  // the connection, or be unregistered with nullptr first.
  void SetSignalQueue(Queue<Message>* queue);

  // Shuts the socket down, fails pending calls with "dbus: connection closed by user" (unless
  // the connection already failed) and joins the reader. Idempotent. Not from the reader.
  void Close();

  // Fires once the connection is closed or failed.
  const Event& closed() const { return closed_event_; }
  // Why the connection closed; only meaningful once closed() fired.
  Error close_error() const;
  // The GUID the server sent in its OK line.
  const std::string& server_guid() const { return guid_; }

 private:
  struct Pending {
    Event done;
    // Written once before done fires, read after.
    std::optional<Result<Message>> reply;
    bool from_close = false;
  };

  Connection(std::unique_ptr<FdConn> conn, std::string guid, std::string leftover);

  static Result<std::unique_ptr<Connection>> openOnFd(Context& ctx, UniqueFd fd, uid_t uid);
  // Writes `bytes` after every message queued before it; the thread that finds nobody writing
  // becomes the writer until the outbox is empty, so no lock is held across a write.
  Status send(std::string bytes);
  void readLoop();
  void route(Message msg);
  // Marks the connection closed with `why` (the first reason wins), fails pending calls and
  // shuts the socket down. Never blocks; safe from any thread, the reader included.
  void shutdownWith(Error why);

  // Set at construction, then read-only.
  const std::unique_ptr<FdConn> conn_;
  const std::string guid_;
  // Reader thread only: bytes read past the authentication dialogue.
  std::string inbuf_;

  mutable Mutex mu_;
  uint32_t next_serial_ VORREL_GUARDED_BY(mu_) = 1;
  std::map<uint32_t, std::shared_ptr<Pending>> pending_ VORREL_GUARDED_BY(mu_);
  std::vector<std::string> outbox_ VORREL_GUARDED_BY(mu_);
  bool writing_ VORREL_GUARDED_BY(mu_) = false;
  Queue<Message>* signals_ VORREL_GUARDED_BY(mu_) = nullptr;
  std::optional<Error> close_error_ VORREL_GUARDED_BY(mu_);

  Event closed_event_;
  // Closes the connection when the opening context ends; destroyed before the join.
  std::unique_ptr<EventCallback> ctx_cb_;
  // Owner: this connection; started in Open, joined in Close.
  std::thread reader_;
  // Guards the join so that concurrent Close calls join once.
  Mutex join_mu_;
};

// Authenticates on a freshly connected socket: sends "\0AUTH EXTERNAL <hex of uid in
// decimal>\r\nBEGIN\r\n" in one write and reads the server's answer. BEGIN goes out with the
// AUTH line, before any message, so that no message ever shares a read with it (a server that
// stops reading its authentication buffer at BEGIN would otherwise never see that message).
// Returns the server GUID, and in `leftover` any bytes read past the answer line.
// Errors: "dbus: authentication failed" (REJECTED), "dbus: authentication protocol error"
// (anything else, the end of the stream included).
Result<std::string> Authenticate(Conn& conn, uid_t uid, std::string* leftover);

}  // namespace vorrel::dbus
