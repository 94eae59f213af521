#include "rpc/manager.h"

#include "base/event.h"
#include "base/peer.h"

namespace vorrel::rpc {

ConnectionManager::ConnectionManager(std::unique_ptr<Conn> transport,
                                     const MethodRegistry& registry, ManagerOptions options)
    : transport_(std::move(transport)),
      registry_(registry),
      options_(options),
      writer_(*transport_, options.writer_buffer_size),
      budget_(options.read_budget != nullptr ? *options.read_budget : ReadBudget::Process()),
      reader_(*transport_),
      call_thread_("rpc-call", [this] { runHandler(); }) {
  reader_.set_budget(&budget_, &ending_);
  reader_.set_stall_timeout(options.read_stall_timeout);
  reader_.set_buffers_released(options.buffers_released);
}

void ConnectionManager::terminate(const Error& why) {
  if (!term_.Set(why)) return;
  ending_.store(true);
  budget_.Interrupt();
  Status st = transport_->Close();
  transport_closed_.Set(st.ok() ? std::nullopt : std::optional<Error>(std::move(st).error()));
}

void ConnectionManager::cancelFromOutside(const Error& why) {
  MutexLock lock(mu_);
  if (current_) current_->Cancel(why);
}

Status ConnectionManager::Serve(const ContextPtr& ctx) {
  {
    // Cancelling the connection context ends the connection, whatever it is doing: the
    // transport closes (which ends a blocked read) and the current call is abandoned. Runs
    // at once when the context is already cancelled.
    EventCallback watch(ctx->done(), [this, &ctx] {
      const Error why = ctx->err().value_or(Error::Canceled());
      terminate(why);
      cancelFromOutside(why);
    });
    for (;;) {
      Status st = reader_.ReadPacket(packet_);
      if (!st.ok()) {
        terminate(Error::Classed(kManagerClosed, std::move(st).error()));
        break;
      }
      Status routed = route(packet_, ctx);
      // Nobody holds the packet's bytes any more: a large buffer and its share of the read
      // budget go back now rather than at the next packet, which may be long in coming.
      reader_.Recycle(packet_);
      if (!routed.ok()) {
        terminate(routed.error());
        break;
      }
    }
    // The connection is ending: a call still open is abandoned, and its handler returns.
    if (call_.stream) call_.stream->Cancel(Error::Canceled());
    endCall();
    call_thread_.Stop();
  }
  transport_closed_.event().Wait();
  const Error why = term_.ErrorOr(Error::OfClass(kManagerClosed, "closed"));
  if (const std::optional<Error>& closed = transport_closed_.error()) {
    return Error(why.text() + "; " + closed->text());
  }
  return why;
}

Status ConnectionManager::route(Packet& pkt, const ContextPtr& ctx) {
  Stream* current = call_.stream.get();
  if (current != nullptr && pkt.id.stream == current->id()) return routeToCall(pkt);
  // A late packet of an earlier call.
  if (current != nullptr && pkt.id.stream < current->id()) return OkStatus();
  // Another kind for a newer stream, which has no Invoke. Waiting for a stream that the peer
  // may never open would stall the connection, so it is dropped like one for an ended call.
  if (pkt.kind != PacketKind::Invoke && pkt.kind != PacketKind::InvokeMetadata) return OkStatus();
  // A newer call: the current one is abandoned if still open, and ends before the next starts.
  if (current != nullptr) {
    if (!current->IsTerminated()) current->Cancel(Error::Canceled());
    endCall();
  }
  if (pkt.kind == PacketKind::InvokeMetadata) {
    Result<MetadataPairs> md = DecodeMetadata(pkt.data);
    if (!md.ok()) return std::move(md).error();
    // Replaces any earlier metadata, even of another stream.
    metadata_ = std::move(*md);
    metadata_stream_ = pkt.id.stream;
    return OkStatus();
  }
  startCall(pkt, ctx);
  return OkStatus();
}

ContextPtr ConnectionManager::callContext(uint64_t id, const ContextPtr& ctx) {
  ContextPtr parent =
      metadata_stream_ == id && !metadata_.empty() ? Context::WithMetadata(ctx, metadata_) : ctx;
  metadata_.clear();
  metadata_stream_ = 0;
  // Who the peer is travels with each call (base/peer.h), and so does the call's watch as its
  // note (base/call_note.h); the handshake is done by now.
  std::shared_ptr<const PeerIdentity> peer = transport_->Peer();
  if (peer != nullptr || call_.watch != nullptr) {
    parent = Context::WithCall(parent, std::move(peer), call_.watch.get());
  }
  return parent;
}

void ConnectionManager::startCall(const Packet& invoke, const ContextPtr& ctx) {
  const uint64_t id = invoke.id.stream;
  // The previous call's handler has returned and its stream goes below: nothing refers to its
  // watch any more.
  call_.watch.reset();
  call_.bytes_in.store(0, std::memory_order_relaxed);
  if (options_.call_hook != nullptr) {
    if (connection_watch_ == nullptr) {
      connection_watch_ = options_.call_hook->Connect(transport_->Peer().get());
    }
    call_.watch = connection_watch_->Begin(invoke.data);
    call_.watch_open = true;
  }
  auto stream =
      std::make_shared<Stream>(callContext(id, ctx), id, writer_, options_.split_size, nullptr);
  {
    MutexLock lock(mu_);
    current_ = stream;
  }
  call_.stream = std::move(stream);
  call_.entry = registry_.Find(invoke.data);
  Stream& s = *call_.stream;
  if (call_.entry == nullptr) {
    // Nothing is read from the stream: the answer goes out at once.
    call_.phase = CallPhase::kAnswered;
    complete(s, UnknownMethod(invoke.data));
    return;
  }
  if (call_.watch != nullptr) {
    if (Status admitted = call_.watch->Admit(); !admitted.ok()) {
      // Refused before anything of the call is read; its request is dropped as it comes.
      call_.phase = CallPhase::kAnswered;
      complete(s, std::move(admitted).error());
      return;
    }
  }
  call_.method_call = call_.entry->method->NewCall();
  if (call_.entry->shape == MethodShape::kStream) {
    call_.phase = CallPhase::kStreaming;
    runBeside();
    return;
  }
  call_.phase = CallPhase::kAwaitingRequest;
}

Status ConnectionManager::routeToCall(Packet& pkt) {
  Stream& s = *call_.stream;
  if (pkt.kind == PacketKind::Message) {
    if (call_.watch != nullptr) {
      call_.bytes_in.fetch_add(pkt.data.size(), std::memory_order_relaxed);
    }
    switch (call_.phase) {
      case CallPhase::kAwaitingRequest:
        if (!s.IsTerminated()) receiveRequest(pkt.data);
        return OkStatus();
      case CallPhase::kStreaming:
        // The reader's packet: a small Message's buffer may be taken whole (and another given
        // back), so that reading goes on while the handler works through it.
        return s.HandleMessage(pkt);
      case CallPhase::kBeside:
      case CallPhase::kAnswered:
        // A unary call has its one request; a peer that sends more would otherwise hold up
        // the CloseSend that ends the call.
        return OkStatus();
    }
  }
  Status st = s.HandlePacket(pkt);
  if (!st.ok()) return Error::Classed(kManagerClosed, std::move(st).error());
  if (call_.phase == CallPhase::kAwaitingRequest) {
    if (std::optional<Error> closed = s.ReceiveClosed()) {
      // The peer's sending ended before its request: receiving fails with why.
      call_.phase = CallPhase::kAnswered;
      complete(s, std::move(*closed));
    }
  }
  return OkStatus();
}

void ConnectionManager::receiveRequest(std::string_view data) {
  Stream& s = *call_.stream;
  Status decoded = s.DecodeRequest(data, *call_.method_call);
  // The request is decoded: the packet's bytes (and what the budget holds for them) are given
  // back before the handler runs, however long it runs.
  reader_.Recycle(packet_);
  if (!decoded.ok()) {
    call_.phase = CallPhase::kAnswered;
    complete(s, std::move(decoded).error());
    return;
  }
  if (call_.entry->shape == MethodShape::kStreamWithRequest) {
    call_.phase = CallPhase::kStreaming;
    runBeside();
    return;
  }
  if (call_.entry->blocking == Blocking::kAnswersAtOnce) {
    call_.phase = CallPhase::kAnswered;
    runHandler();
    // The request and the reply go at once; nothing uses them any more.
    call_.method_call.reset();
    return;
  }
  call_.phase = CallPhase::kBeside;
  runBeside();
}

void ConnectionManager::runBeside() {
  Status started = call_thread_.Start();
  if (started.ok()) return;
  if (call_.phase == CallPhase::kStreaming) {
    // Its handler would wait here for Messages that only this thread can read.
    call_.phase = CallPhase::kAnswered;
    complete(*call_.stream, std::move(started).error());
    return;
  }
  // No thread to be had: the call still runs, only without cancellation while it does.
  runHandler();
}

void ConnectionManager::runHandler() {
  Stream& stream = *call_.stream;
  complete(stream, call_.method_call->Run(stream.context(), stream));
}

void ConnectionManager::complete(Stream& stream, Result<const PayloadSource*> outcome) {
  // Taken before anything goes out: a peer that closes once it has the answer did not abandon
  // the call.
  std::optional<Error> abandoned;
  if (call_.watch_open) abandoned = stream.Abandoned();
  Status call;
  if (!outcome.ok()) {
    call = std::move(outcome).error();
  } else if (*outcome != nullptr) {
    // The CloseSend below takes the reply's last frames along in one write.
    call = stream.Send(**outcome, /*flush=*/false);
  }
  Status sent = call.ok() ? stream.CloseSend() : stream.SendError(call.error());
  // A stream cancelled while its last packet went out (the peer already moved on to its next
  // call) is no reason to end the connection; the next request tells whether it lives.
  if (!sent.ok() && !stream.IsCancelled()) terminate(sent.error());
  if (call_.watch_open) {
    const Error* error = abandoned ? &*abandoned : call.ok() ? nullptr : &call.error();
    endWatch(stream, error, abandoned.has_value());
  }
}

void ConnectionManager::endWatch(const Stream& stream, const Error* error, bool abandoned) {
  call_.watch_open = false;
  CallEnd end;
  end.error = error;
  end.abandoned = abandoned;
  end.bytes_in = call_.bytes_in.load(std::memory_order_relaxed);
  end.bytes_out = stream.message_bytes_sent();
  call_.watch->End(end);
}

void ConnectionManager::endCall() {
  call_thread_.Wait();
  if (call_.watch_open && call_.stream != nullptr) {
    // Abandoned before its outcome: before its request came, or while its handler ran.
    const Error why = call_.stream->Abandoned().value_or(Error::Canceled());
    endWatch(*call_.stream, &why, true);
  }
  call_.method_call.reset();
  call_.phase = CallPhase::kAnswered;
}

}  // namespace vorrel::rpc
