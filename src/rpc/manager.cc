#include "rpc/manager.h"

#include <pthread.h>

#include <system_error>

namespace vorrel::rpc {

namespace {
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

ConnectionManager::ConnectionManager(std::unique_ptr<Conn> transport, ManagerOptions options)
    : transport_(std::move(transport)),
      options_(options),
      writer_(*transport_, options.writer_buffer_size),
      reader_(*transport_) {}

Result<std::unique_ptr<ConnectionManager>> ConnectionManager::Create(
    std::unique_ptr<Conn> transport, ManagerOptions options) {
  std::unique_ptr<ConnectionManager> m(new ConnectionManager(std::move(transport), options));
  try {
    m->reader_thread_ = std::thread([p = m.get()] { p->readerLoop(); });
  } catch (const std::system_error& e) {
    m->reader_ended_.Set();
    m->stream_ended_.Set();
    m->terminate(Error::Wrap("could not start connection reader", Error(e.what())));
    return m->termError();
  }
  try {
    m->stream_thread_ = std::thread([p = m.get()] { p->streamLoop(); });
  } catch (const std::system_error& e) {
    m->stream_ended_.Set();
    Error err = Error::Wrap("could not start connection watcher", Error(e.what()));
    m->terminate(err);
    (void)m->Close();
    return err;
  }
  return m;
}

ConnectionManager::~ConnectionManager() { (void)Close(); }

void ConnectionManager::terminate(const Error& why) {
  if (!term_.Set(why)) return;
  Status st = transport_->Close();
  transport_closed_.Set(st.ok() ? std::nullopt : std::optional<Error>(std::move(st).error()));
  MutexLock lock(slot_mu_);
  slot_closed_ = true;
  slot_cv_.NotifyAll();
}

std::shared_ptr<Stream> ConnectionManager::currentStream() {
  MutexLock lock(slot_mu_);
  return current_;
}

Status ConnectionManager::Close() {
  terminate(Error::OfClass(kManagerClosed, "Close called"));
  stream_ended_.event().Wait();
  reader_ended_.event().Wait();
  transport_closed_.event().Wait();
  if (!joined_) {
    joined_ = true;
    if (reader_thread_.joinable()) reader_thread_.join();
    if (stream_thread_.joinable()) stream_thread_.join();
  }
  if (transport_closed_.error()) return *transport_closed_.error();
  return OkStatus();
}

void ConnectionManager::readerLoop() {
  nameThread("rpc-reader");
  while (!term_.IsSet()) {
    Status st = reader_.ReadPacket(packet_);
    if (!st.ok()) {
      terminate(Error::Classed(kManagerClosed, std::move(st).error()));
      break;
    }
    bool stop = false;
    // Routes the packet; a block, so that each way out is a break.
    do {
      std::shared_ptr<Stream> s = currentStream();
      const uint64_t sid = s ? s->id() : 0;
      if (s && packet_.id.stream == sid) {
        Status hs = s->HandlePacket(packet_);
        if (!hs.ok()) {
          terminate(Error::Classed(kManagerClosed, std::move(hs).error()));
          stop = true;
        }
        break;
      }
      if (s && packet_.id.stream < sid) break;  // a late packet of a finished call
      if (packet_.kind == PacketKind::Invoke || packet_.kind == PacketKind::InvokeMetadata) {
        if (s && !s->IsTerminated()) s->Cancel(Error::Canceled());
        // The serving thread reads packet_'s bytes until it acknowledges; packet_ is not
        // touched again before that.
        if (!invokes_.Push(&packet_, {&term_.event()}) || !consumed_.Pop({&term_.event()})) {
          stop = true;
          break;
        }
        if (packet_.kind == PacketKind::Invoke) {
          // Route nothing more until the new stream is in the slot: otherwise the next packet
          // (its Message, or a second Invoke for it) would be taken for one of a newer stream.
          // Creating the stream never waits for this thread, so the wait is short.
          const uint64_t id = packet_.id.stream;
          MutexLock lock(slot_mu_);
          slot_cv_.Wait(slot_mu_,
                        [&] {
                          slot_mu_.AssertHeld();
                          return slot_closed_ || (current_ && current_->id() == id); });
          if (slot_closed_) stop = true;
        }
        break;
      }
      // Another kind for a newer stream, which has no Invoke: any Invoke handed over earlier
      // has its stream in the slot by now. Waiting for the stream would stall the connection
      // for ever if the Invoke never comes, so the packet is dropped like one for a finished
      // call.
    } while (false);
    if (stop) break;
  }
  reader_ended_.Set();
}

void ConnectionManager::streamLoop() {
  nameThread("rpc-stream");
  for (;;) {
    std::optional<Handover> h = handovers_.Pop({&term_.event()});
    if (!h) break;
    const std::shared_ptr<Stream>& s = h->stream;
    if (!notices_.Pop({&h->parent->done(), &term_.event()})) {
      if (h->parent->cancelled()) {
        const Error why = h->parent->err().value_or(Error::Canceled());
        const bool finished = s->IsFinished();
        s->Cancel(why);
        // Unfinished: the state of the peer's side of the call is unknown.
        if (!finished) terminate(why);
      } else {
        s->Cancel(Error::Canceled());
      }
      // The stream has terminated by now, so its one notice is posted or on its way.
      notices_.Pop();
    }
    releaseCall();
  }
  stream_ended_.Set();
}

Result<std::shared_ptr<Stream>> ConnectionManager::newStream(const ContextPtr& parent,
                                                             uint64_t id) {
  auto s = std::make_shared<Stream>(parent, id, writer_, options_.split_size, &notices_);
  if (!handovers_.Push(Handover{parent, s}, {&term_.event()})) return termError();
  MutexLock lock(slot_mu_);
  if (!slot_closed_) {
    current_ = s;
    slot_cv_.NotifyAll();
  }
  return s;
}

Result<ServerStream> ConnectionManager::NextServerStream(const ContextPtr& ctx) {
  if (term_.IsSet()) return termError();
  if (ctx->cancelled()) return ctx->err().value_or(Error::Canceled());
  if (!call_sem_.Push(Token{}, {&term_.event(), &ctx->done()})) {
    if (term_.IsSet()) return termError();
    return ctx->err().value_or(Error::Canceled());
  }
  auto fail = [this](Error err) -> Result<ServerStream> {
    releaseCall();
    return err;
  };

  if (std::shared_ptr<Stream> prev = currentStream()) {
    // The previous stream has terminated before the token was free, so this sends nothing.
    Status st = prev->Close();
    if (!st.ok()) return fail(std::move(st).error());
    if (!prev->IsFinished()) {
      switch (WaitAny({&prev->Finished(), &term_.event(), &ctx->done()})) {
        case 0:
          break;
        case 1:
          return fail(termError());
        default:
          return fail(ctx->err().value_or(Error::Canceled()));
      }
    }
  }

  MetadataPairs metadata;
  uint64_t metadata_stream = 0;
  for (;;) {
    std::optional<const Packet*> got = invokes_.Pop({&term_.event(), &ctx->done()});
    if (!got) {
      if (term_.IsSet()) return fail(termError());
      return fail(ctx->err().value_or(Error::Canceled()));
    }
    const Packet& pkt = **got;
    if (pkt.kind == PacketKind::InvokeMetadata) {
      Result<MetadataPairs> md = DecodeMetadata(pkt.data);
      const uint64_t sid = pkt.id.stream;
      consumed_.Push(Token{});
      if (!md.ok()) return fail(std::move(md).error());
      metadata = std::move(*md);
      metadata_stream = sid;
      continue;
    }
    if (pkt.kind != PacketKind::Invoke) {
      consumed_.Push(Token{});
      continue;
    }
    std::string path(pkt.data);
    const uint64_t sid = pkt.id.stream;
    // From here on the reader thread may reuse the packet's bytes.
    consumed_.Push(Token{});
    ContextPtr parent =
        metadata_stream == sid && !metadata.empty() ? Context::WithMetadata(ctx, metadata) : ctx;
    Result<std::shared_ptr<Stream>> s = newStream(parent, sid);
    if (!s.ok()) return fail(std::move(s).error());
    return ServerStream{std::move(*s), std::move(path)};
  }
}

}  // namespace vorrel::rpc
