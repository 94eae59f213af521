#pragma once

// One accepted connection: its PacketReader and FrameWriter (wire.h), the current call's
// Stream (stream.h), and the loop that reads the peer's packets and runs the calls they make
// through the method registry (registry.h). It assumes of the transport (base/conn.h) that
// Close from any thread makes a blocked Read or Write fail; a TLS transport runs its handshake
// inside the first Read.
//
// How a call runs. The connection's thread (the one that calls Serve) is its only reader: it
// reads the Invoke, makes the call's stream, reads the request Message and decodes it straight
// from the read buffer. Then:
// - a handler that does not watch its call context (MethodEntry::watches_context false) runs
//   right there, on the reading thread, which also writes the reply; nothing the peer sends
//   meanwhile could change the outcome, so the next packet simply waits to be read;
// - a handler that watches its context runs on a thread of its own ("rpc-call"), which writes
//   the reply, while the connection's thread goes on reading: a Close, an Error, the end of
//   the peer's data or a newer Invoke cancels the call at once.
// A newer Invoke (or InvokeMetadata) first cancels the current call if it is still open and
// waits until its handler has returned; calls are strictly one after the other.
//
// Threads: the caller's, plus one "rpc-call" per call of a context-watching handler, joined
// before the next call starts or the connection ends.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/conn.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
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
  // The current call. Connection thread only.
  struct Call {
    std::shared_ptr<Stream> stream;
    // Null for a path that names no method.
    const MethodRegistry::Entry* entry = nullptr;
    // The request Message has not arrived yet.
    bool awaiting_request = false;
    // The handler receives Messages itself, from the stream's packet slot.
    bool streaming = false;
    // The method's object for this call, which owns its request and reply; kept until the
    // handler's thread has been joined.
    std::unique_ptr<MethodCall> method_call;
    // Runs a context-watching handler; joined by endCall.
    std::thread handler;
  };

  // One packet of the peer; an error ends the connection with that reason.
  Status route(const Packet& pkt, const ContextPtr& ctx);
  Status routeToCall(const Packet& pkt);
  void startCall(const Packet& invoke, const ContextPtr& ctx);
  void receiveRequest(std::string_view data);
  // Runs the handler on its own thread (or here, if no thread can be had).
  void runBeside();
  // Calls the handler and sends its outcome; any thread.
  void runHandler(MethodCall& method_call, Stream& stream);
  // Sends the outcome of a call: the reply (if any) and CloseSend, or one Error. A failure to
  // send ends the connection unless the call was cancelled meanwhile.
  void complete(Stream& stream, Result<const PayloadSource*> outcome);
  // Waits for the current call's handler thread, if any.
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

  // Connection thread only.
  PacketReader reader_;
  Packet packet_;
  Call call_;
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
};

}  // namespace vorrel::rpc
