#pragma once

// One accepted connection: its PacketReader and FrameWriter (wire.h), the current call's
// Stream (stream.h), and the threads that read and route the peer's packets. The serving thread
// asks it for one call at a time. It assumes of the transport (base/conn.h) that Close from any
// thread makes a blocked Read or Write fail; a TLS transport runs its handshake inside the
// first Read, which happens on the reader thread.

#include <memory>
#include <string>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "rpc/stream.h"
#include "rpc/wire.h"

namespace vorrel::rpc {

struct ManagerOptions {
  // Bytes the writer buffers before writing; 0 means 4096.
  size_t writer_buffer_size = 0;
  // Maximum data bytes per frame when sending; 0 means 65,536.
  size_t split_size = 0;
};

// The next call of a connection: its stream and the method path the peer invoked.
struct ServerStream {
  std::shared_ptr<Stream> stream;
  std::string path;
};

// Threads: a reader ("rpc-reader": reads packets and routes them; exits when a read fails,
// when the current stream refuses a packet, or once the connection is terminating) and a stream
// watcher ("rpc-stream": waits for each call's stream to terminate and frees the call slot;
// exits once the connection is terminating). Close() terminates the connection and joins both.
//
// Thread-safety: NextServerStream and Close from the serving thread only (the one thread that
// writes to the connection); the connection ends silently on any protocol violation.
class ConnectionManager {
 public:
  // Takes the transport and starts both threads.
  static Result<std::unique_ptr<ConnectionManager>> Create(std::unique_ptr<Conn> transport,
                                                           ManagerOptions options = {});
  // Closes (if not yet done) and joins the threads.
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Waits for the peer's next Invoke and returns the new call's stream and method path. `ctx`
  // is the connection context; the call context derives its values from it (plus the call's
  // metadata). Errors: the connection is ending (the reason it ends), `ctx` was cancelled, the
  // call's metadata does not decode, closing the previous stream failed.
  Result<ServerStream> NextServerStream(const ContextPtr& ctx);

  // Ends the connection, waits for both threads and returns the result of closing the
  // transport. Later calls return the same result.
  Status Close();

  // Fires once the connection is ending; for tests and the serving loop.
  const Event& Terminating() const { return term_.event(); }

 private:
  struct Token {};
  struct Handover {
    ContextPtr parent;
    std::shared_ptr<Stream> stream;
  };

  ConnectionManager(std::unique_ptr<Conn> transport, ManagerOptions options);

  void readerLoop();
  void streamLoop();
  // Ends the connection with `why`; only the first call has an effect.
  void terminate(const Error& why);
  Error termError() const { return term_.ErrorOr(Error::OfClass(kManagerClosed, "closed")); }
  std::shared_ptr<Stream> currentStream();
  void releaseCall() { call_sem_.TryPop(); }
  Result<std::shared_ptr<Stream>> newStream(const ContextPtr& parent, uint64_t id);

  // Set at construction, then read-only.
  const std::unique_ptr<Conn> transport_;
  const ManagerOptions options_;
  FrameWriter writer_;

  // Reader thread only (and, through the invoke hand-over, lent to the serving thread until it
  // posts the consumed acknowledgement).
  PacketReader reader_;
  Packet packet_;

  // Holding its one token means a call is set up or running.
  Queue<Token> call_sem_{1};
  // Invoke and InvokeMetadata packets, reader thread to serving thread (rendezvous).
  Queue<const Packet*> invokes_{0};
  // Posted by the serving thread once it is done with a handed-over packet's bytes.
  Queue<Token> consumed_{1};
  // One notice per stream, at its first termination.
  NoticeQueue notices_{1};
  // (parent context, stream) pairs, serving thread to stream thread (rendezvous).
  Queue<Handover> handovers_{0};

  // The stream slot: written by the serving thread, read by the reader thread.
  Mutex slot_mu_;
  CondVar slot_cv_;
  std::shared_ptr<Stream> current_ VORREL_GUARDED_BY(slot_mu_);
  bool slot_closed_ VORREL_GUARDED_BY(slot_mu_) = false;

  Latch term_;
  Latch stream_ended_;
  Latch reader_ended_;
  Latch transport_closed_;

  // Started by Create, joined by Close.
  std::thread reader_thread_;
  std::thread stream_thread_;
  // Serving thread only.
  bool joined_ = false;
};

}  // namespace vorrel::rpc
