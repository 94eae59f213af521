#include "rpc/manager.h"

#include <pthread.h>

#include <system_error>

#include "base/event.h"
#include "base/peer.h"

namespace vorrel::rpc {

namespace {
constexpr size_t kLargePacketBuffer = 65536;
}  // namespace

ConnectionManager::ConnectionManager(std::unique_ptr<Conn> transport,
                                     const MethodRegistry& registry, ManagerOptions options)
    : transport_(std::move(transport)),
      registry_(registry),
      options_(options),
      writer_(*transport_, options.writer_buffer_size),
      budget_(options.read_budget != nullptr ? *options.read_budget : ReadBudget::Process()),
      reader_(*transport_) {
  reader_.set_budget(&budget_, &ending_);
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
      if (!routed.ok()) {
        terminate(routed.error());
        break;
      }
      // Nobody holds the packet's bytes any more; a large buffer is given back rather than
      // kept for the life of the connection.
      if (packet_.data.capacity() > kLargePacketBuffer) packet_.data = std::string();
    }
    // The connection is ending: a call still open is abandoned, and its handler returns.
    if (call_.stream) call_.stream->Cancel(Error::Canceled());
    endCall();
  }
  transport_closed_.event().Wait();
  const Error why = term_.ErrorOr(Error::OfClass(kManagerClosed, "closed"));
  if (const std::optional<Error>& closed = transport_closed_.error()) {
    return Error(why.text() + "; " + closed->text());
  }
  return why;
}

Status ConnectionManager::route(const Packet& pkt, const ContextPtr& ctx) {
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

void ConnectionManager::startCall(const Packet& invoke, const ContextPtr& ctx) {
  const uint64_t id = invoke.id.stream;
  ContextPtr parent = metadata_stream_ == id && !metadata_.empty()
                          ? Context::WithMetadata(ctx, metadata_)
                          : ctx;
  metadata_.clear();
  metadata_stream_ = 0;
  // Who the peer is travels with each call (base/peer.h); the handshake is done by now.
  if (std::shared_ptr<const PeerIdentity> peer = transport_->Peer()) {
    parent = Context::WithPeer(parent, std::move(peer));
  }
  auto stream = std::make_shared<Stream>(parent, id, writer_, options_.split_size, nullptr);
  {
    MutexLock lock(mu_);
    current_ = stream;
  }
  call_.stream = std::move(stream);
  call_.entry = registry_.Find(invoke.data);
  call_.awaiting_request = false;
  call_.streaming = false;
  Stream& s = *call_.stream;
  if (call_.entry == nullptr) {
    // Nothing is read from the stream: the answer goes out at once.
    complete(s, UnknownMethod(invoke.data));
    return;
  }
  call_.method_call = call_.entry->method->NewCall();
  if (call_.entry->shape == MethodShape::kStream) {
    call_.streaming = true;
    runBeside();
    return;
  }
  call_.awaiting_request = true;
}

Status ConnectionManager::routeToCall(const Packet& pkt) {
  Stream& s = *call_.stream;
  if (pkt.kind == PacketKind::Message) {
    if (call_.awaiting_request && !s.IsTerminated()) {
      receiveRequest(pkt.data);
      return OkStatus();
    }
    // The handler receives further Messages itself; a unary call has its one request, and a
    // peer that sends more would otherwise hold up the CloseSend that ends the call.
    if (call_.streaming) return s.HandlePacket(pkt);
    return OkStatus();
  }
  Status st = s.HandlePacket(pkt);
  if (!st.ok()) return Error::Classed(kManagerClosed, std::move(st).error());
  if (call_.awaiting_request) {
    if (std::optional<Error> closed = s.ReceiveClosed()) {
      // The peer's sending ended before its request: receiving fails with why.
      call_.awaiting_request = false;
      complete(s, std::move(*closed));
    }
  }
  return OkStatus();
}

void ConnectionManager::receiveRequest(std::string_view data) {
  call_.awaiting_request = false;
  Stream& s = *call_.stream;
  MethodCall& method_call = *call_.method_call;
  Status decoded = s.DecodeRequest(data, method_call);
  if (!decoded.ok()) {
    complete(s, std::move(decoded).error());
    return;
  }
  if (call_.entry->shape == MethodShape::kStreamWithRequest) {
    call_.streaming = true;
    runBeside();
    return;
  }
  if (call_.entry->watches_context) {
    runBeside();
    return;
  }
  runHandler(method_call, s);
  // The request and the reply go at once; nothing uses them any more.
  call_.method_call.reset();
}

void ConnectionManager::runBeside() {
  // The call's object stays with the call until its handler thread has been joined.
  MethodCall* method_call = call_.method_call.get();
  try {
    call_.handler = std::thread([this, method_call, stream = call_.stream] {
      pthread_setname_np(pthread_self(), "rpc-call");
      runHandler(*method_call, *stream);
    });
  } catch (const std::system_error& e) {
    if (call_.streaming) {
      // Its handler would wait here for Messages that only this thread can read.
      complete(*call_.stream, Error::Wrap("could not start call", Error(e.what())));
      return;
    }
    // No thread to be had: the call still runs, only without cancellation while it does.
    runHandler(*method_call, *call_.stream);
  }
}

void ConnectionManager::runHandler(MethodCall& method_call, Stream& stream) {
  complete(stream, method_call.Run(stream.context(), stream));
}

void ConnectionManager::complete(Stream& stream, Result<const PayloadSource*> outcome) {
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
}

void ConnectionManager::endCall() {
  if (call_.handler.joinable()) call_.handler.join();
  call_.method_call.reset();
  call_.awaiting_request = false;
  call_.streaming = false;
}

}  // namespace vorrel::rpc
