#pragma once

// One accepted connection: its PacketReader and FrameWriter (wire.h), the current call's
// Stream (stream.h), and the loop that reads the peer's packets and runs the calls they make
// through the method registry (registry.h). It assumes of the transport (base/conn.h) that
// Close from any thread makes a blocked Read or Write fail; a TLS transport runs its handshake
// inside the first Read.
//
// How a call runs. The connection's thread (the one that calls Serve) is its only reader: it
// reads the Invoke, makes the call's stream, reads the request Message and decodes it straight
// from the read buffer, then gives the buffer back. Only an answer made at once is sent from
// there: an unknown method, a request that does not decode, the peer's sending closed before
// its request, and a handler declared Blocking::kAnswersAtOnce. Every other handler runs on the
// connection's call thread (call_thread.h), which writes the reply, while the connection's
// thread goes on reading: a Close or an Error from the peer, the end of its data, a newer
// Invoke or a protocol violation abandons the call at once, and nothing more is sent for it.
// A newer Invoke (or InvokeMetadata) waits until the abandoned handler has returned; calls are
// strictly one after the other.
//
// Threads: the caller's, and the call thread ("rpc-call"), started by the first call that
// needs it, parked between calls, joined before Serve returns.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <chrono>

#include "base/conn.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "rpc/call_hook.h"
#include "rpc/call_thread.h"
#include "rpc/registry.h"
#include "rpc/stream.h"
#include "rpc/wire.h"

namespace vorrel::rpc {

struct ManagerOptions {
  // Bytes the writer buffers before writing; 0 means 4096.
  size_t writer_buffer_size = 0;
  // Maximum data bytes per frame when sending; 0 means 65,536.
  size_t split_size = 0;
  // What incoming data is charged to; null means ReadBudget::Process().
  ReadBudget* read_budget = nullptr;
  // How long a reader that is inside a packet waits for the peer's next bytes before the
  // connection ends; zero for no limit. Between packets there is none: an idle connection
  // may stay for ever.
  std::chrono::milliseconds read_stall_timeout = kReadStallTimeout;
  // Watches every call (call_hook.h); null for none. Outlives the manager.
  CallHook* call_hook = nullptr;
  // Called on the connection's thread when the connection, silent between packets, has given
  // its read buffers back (PacketReader); empty for none.
  std::function<void()> buffers_released;
};

// Thread-safety: Serve from one thread, once. The connection ends silently on any protocol
// violation, transport failure or cancellation of the connection context.
class ConnectionManager {
 public:
  // Takes the transport. `registry` outlives the manager.
  ConnectionManager(std::unique_ptr<Conn> transport, const MethodRegistry& registry,
                    ManagerOptions options = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Serves the connection's calls, one after the other, until the connection ends: the peer
  // hangs up or breaks the protocol, the transport fails, or `ctx` (the connection context,
  // from which each call context takes its values) is cancelled. Returns why it ended, after
  // the transport is closed and every handler has returned.
  Status Serve(const ContextPtr& ctx);

 private:
  // Where the current call is.
  enum class CallPhase {
    // Its request Message has not arrived yet.
    kAwaitingRequest,
    // A unary handler runs (or ran) on the call thread; further Messages are dropped.
    kBeside,
    // A streaming handler runs (or ran) on the call thread and receives the Messages itself.
    kStreaming,
    // Answered on the reading thread; further Messages are dropped.
    kAnswered,
  };

  // The current call. Written by the connection thread only while no handler runs on the
  // call thread, which reads `stream` and `method_call` during its run.
  struct Call {
    std::shared_ptr<Stream> stream;
    // Null for a path that names no method.
    const MethodRegistry::Entry* entry = nullptr;
    CallPhase phase = CallPhase::kAnswered;
    // The method's object for this call, which owns its request and reply; kept until its
    // handler has returned.
    std::unique_ptr<MethodCall> method_call;
    // With a call hook: the call's watch, kept until the next call starts since the call's
    // contexts refer to it as their note; `watch_open` until its End has been called, by
    // whichever thread settles the call's outcome. The connection thread counts the bytes of
    // the Messages it routes to the call while the call thread may read them.
    std::unique_ptr<CallWatch> watch;
    bool watch_open = false;
    std::atomic<uint64_t> bytes_in{0};
  };

  // One packet of the peer (the reader's, whose buffer a streaming call may take); an error
  // ends the connection with that reason.
  Status route(Packet& pkt, const ContextPtr& ctx);
  Status routeToCall(Packet& pkt);
  void startCall(const Packet& invoke, const ContextPtr& ctx);
  // The parent context of the call on stream `id`: the connection context, with the
  // metadata the peer sent for that stream. Takes the remembered metadata.
  ContextPtr callContext(uint64_t id, const ContextPtr& ctx);
  void receiveRequest(std::string_view data);
  // Hands the current call's handler to the call thread (or runs it here, if no thread can
  // be had).
  void runBeside();
  // Calls the current call's handler and sends its outcome; either thread.
  void runHandler();
  // Sends the outcome of a call: the reply (if any) and CloseSend, or one Error. A failure to
  // send ends the connection unless the call was cancelled meanwhile.
  void complete(Stream& stream, Result<const PayloadSource*> outcome);
  // Tells the current call's watch, if still open, how the call ended: with `error` (null for
  // success), abandoned or not. Either thread, as complete.
  void endWatch(const Stream& stream, const Error* error, bool abandoned);
  // Waits until the current call's handler, if any, has returned; ends the watch of a call
  // that never got to its outcome.
  void endCall();
  // Ends the connection with `why`: closes the transport, which ends the connection thread's
  // read. Any thread; only the first call has an effect.
  void terminate(const Error& why);
  // Cancels the current call from another thread (the connection context's watcher).
  void cancelFromOutside(const Error& why);

  // Set at construction, then read-only.
  const std::unique_ptr<Conn> transport_;
  const MethodRegistry& registry_;
  const ManagerOptions options_;
  FrameWriter writer_;
  ReadBudget& budget_;

  // Connection thread only (see Call for call_).
  PacketReader reader_;
  Packet packet_;
  Call call_;
  // Made at the first call when there is a call hook.
  std::unique_ptr<ConnectionWatch> connection_watch_;
  MetadataPairs metadata_;
  uint64_t metadata_stream_ = 0;

  // The current call's stream, for cancellation from outside the connection thread. Written by
  // the connection thread.
  Mutex mu_;
  std::shared_ptr<Stream> current_ VORREL_GUARDED_BY(mu_);

  // Set at the first terminate: a reader waiting for read budget gives up.
  std::atomic<bool> ending_{false};
  // Why the connection ended, and the result of closing the transport (set after it).
  Latch term_;
  Latch transport_closed_;

  // Last, so that it is stopped before the members its runs use go.
  CallThread call_thread_;
};

}  // namespace vorrel::rpc
