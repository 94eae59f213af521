#include "rpc/stream.h"

#include <algorithm>

namespace vorrel::rpc {

// ---- Stream

namespace {
Error rpcError(std::string message) { return Error::OfClass(kRpcError, std::move(message)); }
}  // namespace

Stream::Stream(const ContextPtr& parent, uint64_t id, FrameWriter& writer, size_t split_size,
               NoticeQueue* notices)
    : ctx_(Context::WithValuesOf(parent)),
      id_(id),
      writer_(writer),
      split_size_(split_size == 0 ? kDefaultSplitSize : split_size),
      notices_(notices) {
  writer_.Reset();
}

bool Stream::IsTerminated() const {
  MutexLock lock(mu_);
  return st_.terminated.has_value();
}

bool Stream::IsFinished() const {
  MutexLock lock(mu_);
  return st_.finished;
}

bool Stream::IsCancelled() const {
  MutexLock lock(mu_);
  return st_.cancelled.has_value();
}

std::optional<Error> Stream::Abandoned() const {
  MutexLock lock(mu_);
  return st_.abandoned;
}

void Stream::closeReceiving(const Error& err) {
  mu_.AssertHeld();
  if (st_.recv_closed) return;
  st_.recv_closed = err;
  // The bytes on offer are dropped; bytes a receiver has taken stay the reader's until it is
  // done with them. Queued Messages came before the end and are still received (the reader
  // could not have read past a Message on offer either); a cancellation drops them first.
  st_.offered = {};
  st_.present = false;
  if (st_.count == 0) dropQueued();
  cv_.NotifyAll();
}

void Stream::dropQueued() {
  mu_.AssertHeld();
  st_.count = st_.head_taken ? 1 : 0;
  // Slots outside the queue only keep capacity for Messages that will not come any more.
  for (size_t i = st_.count; i < kQueuedMessages; ++i) {
    std::string().swap(st_.ring[(st_.head + i) % kQueuedMessages]);
  }
}

void Stream::popQueued() {
  mu_.AssertHeld();
  st_.head = (st_.head + 1) % kQueuedMessages;
  --st_.count;
  st_.head_taken = false;
  if (st_.count == 0 && (st_.recv_closed || st_.discard)) dropQueued();
}

bool Stream::terminate(const Error& err) {
  mu_.AssertHeld();
  if (!st_.send_closed) st_.send_closed = err;
  closeReceiving(err);
  if (!st_.terminated) {
    st_.terminated = err;
    if (notices_ != nullptr) notices_->Push(TerminationNotice{});
  }
  return checkFinished();
}

bool Stream::checkFinished() {
  mu_.AssertHeld();
  if (st_.finished || !st_.terminated || st_.sending || st_.receiving) return false;
  st_.finished = true;
  return true;
}

void Stream::finish(bool finished) {
  if (finished) ctx_->Cancel(Error::Canceled());
}

void Stream::awaitFinish(bool finished_elsewhere) {
  // Whoever finished the call cancels its context as soon as it has let go of the lock; a
  // handler told that receiving is over looks at its context next, and must find it cancelled
  // when the call has ended (a peer's Close is no CloseSend).
  if (finished_elsewhere) ctx_->done().Wait();
}

void Stream::endSend() {
  bool fin;
  {
    MutexLock lock(mu_);
    st_.sending = false;
    fin = checkFinished();
  }
  finish(fin);
}

void Stream::DiscardFurtherMessages() {
  MutexLock lock(mu_);
  st_.discard = true;
  if (!st_.taken) {
    st_.offered = {};
    st_.present = false;
  }
  dropQueued();
  cv_.NotifyAll();
}

Status Stream::HandleMessage(Packet& pkt) {
  if (pkt.id.stream != id_) return OkStatus();
  // A large packet's buffer is the reader's, charged to its read budget: it is lent, not
  // queued. Only buffers that need no reservation are taken.
  if (pkt.kind != PacketKind::Message || pkt.data.capacity() > kSmallPacketBytes) {
    return HandlePacket(pkt);
  }
  bool wake;
  {
    MutexLock lock(mu_);
    if (st_.terminated || st_.discard || st_.recv_closed) return OkStatus();
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return st_.count < kQueuedMessages || st_.discard || st_.recv_closed.has_value();
    });
    if (st_.discard || st_.recv_closed) return OkStatus();
    st_.ring[(st_.head + st_.count) % kQueuedMessages].swap(pkt.data);
    ++st_.count;
    wake = st_.receiving;
  }
  // Outside the lock, so that the receiver does not wake only to wait for it.
  if (wake) cv_.NotifyAll();
  return OkStatus();
}

Status Stream::HandlePacket(const Packet& pkt) {
  if (pkt.id.stream != id_) return OkStatus();
  bool fin = false;
  Status result;
  {
    MutexLock lock(mu_);
    if (st_.terminated) return OkStatus();
    switch (pkt.kind) {
      case PacketKind::Message:
        if (st_.discard || st_.recv_closed) return OkStatus();
        // Offer the bytes and wait until the receiver is done with them, or they are dropped.
        st_.offered = pkt.data;
        st_.present = true;
        cv_.NotifyAll();
        cv_.Wait(mu_, [&] {
          mu_.AssertHeld();
          return !st_.taken && !(st_.present && !st_.recv_closed && !st_.discard);
        });
        return OkStatus();
      case PacketKind::Invoke:
        result = Error::OfClass(kProtocolError, "invoke on existing stream");
        fin = terminate(result.error());
        break;
      case PacketKind::Error:
        if (!st_.send_closed) st_.send_closed = Error::Eof();
        st_.abandoned = DecodeErrorPayload(pkt.data);
        fin = terminate(*st_.abandoned);
        break;
      case PacketKind::Close:
        closeReceiving(Error::Eof());
        st_.abandoned = rpcError("remote closed the stream");
        fin = terminate(*st_.abandoned);
        break;
      case PacketKind::CloseSend:
        closeReceiving(Error::Eof());
        if (st_.send_closed) {
          fin = terminate(rpcError("stream terminated by both issuing close send"));
        }
        break;
      default:
        result = Error::OfClass(kInternalError, "unknown packet kind: " + KindName(pkt.kind));
        fin = terminate(result.error());
        break;
    }
  }
  finish(fin);
  return result;
}

void Stream::awaitMessage() {
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return st_.count > 0 || st_.present || st_.recv_closed.has_value();
  });
}

void Stream::releaseOffered() {
  MutexLock lock(mu_);
  st_.offered = {};
  st_.present = false;
  st_.taken = false;
  cv_.NotifyAll();
}

Stream::Received Stream::receiveNext(std::string* into) {
  Received r;
  bool fin;
  bool finished_elsewhere = false;
  bool was_full = false;
  {
    MutexLock lock(mu_);
    st_.receiving = true;
    awaitMessage();
    if (st_.count > 0) {
      // Queued Messages came first.
      r.queued = true;
      if (into != nullptr) {
        into->swap(st_.ring[st_.head]);
        was_full = st_.count == kQueuedMessages;
        popQueued();
      } else {
        // The slot stays queued while it is decoded.
        r.data = st_.ring[st_.head];
        st_.head_taken = true;
      }
    } else if (st_.recv_closed) {
      r.closed = st_.recv_closed;
      finished_elsewhere = st_.finished;
    } else {
      r.data = st_.offered;
      st_.taken = true;
    }
    st_.receiving = false;
    fin = checkFinished();
  }
  // Only a full queue has the reader waiting for room.
  if (was_full) cv_.NotifyAll();
  finish(fin);
  if (r.closed) awaitFinish(finished_elsewhere);
  return r;
}

Status Stream::Receive(PayloadSink& record) {
  const Received r = receiveNext(nullptr);
  if (r.closed) return *r.closed;
  // The reader keeps the bytes alive until they are given back, whatever happens meanwhile.
  Status st = record.Decode(r.data);
  if (r.queued) {
    bool was_full;
    {
      MutexLock lock(mu_);
      was_full = st_.count == kQueuedMessages;
      popQueued();
    }
    if (was_full) cv_.NotifyAll();
    return st;
  }
  releaseOffered();
  return st;
}

Status Stream::ReceiveBytes(std::string& bytes) {
  const Received r = receiveNext(&bytes);
  if (r.closed) return *r.closed;
  if (r.queued) return OkStatus();
  bytes.assign(r.data);
  releaseOffered();
  return OkStatus();
}

Status Stream::DecodeRequest(std::string_view data, PayloadSink& record) {
  {
    MutexLock lock(mu_);
    if (st_.recv_closed) return *st_.recv_closed;
    st_.receiving = true;
  }
  Status st = record.Decode(data);
  bool fin;
  {
    MutexLock lock(mu_);
    st_.receiving = false;
    fin = checkFinished();
  }
  finish(fin);
  return st;
}

bool Stream::TryReceiveBytes(std::string& bytes) {
  bool was_full;
  {
    MutexLock lock(mu_);
    if (st_.count == 0) return false;
    bytes.swap(st_.ring[st_.head]);
    was_full = st_.count == kQueuedMessages;
    popQueued();
  }
  if (was_full) cv_.NotifyAll();
  return true;
}

std::optional<Error> Stream::ReceiveClosed() const {
  MutexLock lock(mu_);
  return st_.recv_closed;
}

std::optional<Error> Stream::sendStop() {
  MutexLock lock(mu_);
  if (st_.send_closed) return st_.send_closed;
  if (st_.terminated) return st_.terminated;
  return std::nullopt;
}

Error Stream::cancelOr(Error err) {
  MutexLock lock(mu_);
  return st_.cancelled ? *st_.cancelled : std::move(err);
}

Status Stream::sendData(PacketKind kind, std::string_view data, bool hold) {
  ++message_id_;
  for (;;) {
    if (std::optional<Error> stop = sendStop()) return *stop;
    const size_t n = std::min(data.size(), split_size_);
    const bool done = n == data.size();
    Status st = writer_.WriteFrame(
        Frame{data.substr(0, n), PacketId{id_, message_id_}, kind, done, /*control=*/false},
        hold);
    if (!st.ok()) return cancelOr(std::move(st).error());
    if (kind == PacketKind::Message) message_bytes_sent_.fetch_add(n, std::memory_order_relaxed);
    if (done) return OkStatus();
    data.remove_prefix(n);
  }
}

Status Stream::flushAfterSend() {
  if (!writer_.Unsent()) return OkStatus();
  if (std::optional<Error> stop = sendStop()) return *stop;
  Status st = writer_.Flush();
  MutexLock lock(mu_);
  if (st_.cancelled) return *st_.cancelled;
  return st;
}

Status Stream::sendClosing(PacketKind kind, std::string_view data) {
  ++message_id_;
  Status st = writer_.WritePacket(PacketId{id_, message_id_}, kind, data);
  // The call's last packet: a buffer grown for its records goes.
  if (st.ok()) st = writer_.FlushAndRelease();
  MutexLock lock(mu_);
  if (st_.cancelled) return *st_.cancelled;
  return st;
}

Status Stream::sendInPlace(const PayloadSource& record, size_t size, bool hold) {
  if (std::optional<Error> stop = sendStop()) return *stop;
  ++message_id_;
  Status st = writer_.WriteFrameWith(
      PacketId{id_, message_id_}, PacketKind::Message, size,
      [&record](std::string& buf) { return record.EncodeAppend(buf); }, hold);
  if (!st.ok()) return cancelOr(std::move(st).error());
  message_bytes_sent_.fetch_add(size, std::memory_order_relaxed);
  return OkStatus();
}

Status Stream::Send(const PayloadSource& record, bool flush, bool hold) {
  {
    MutexLock lock(mu_);
    st_.sending = true;
  }
  if (std::optional<size_t> size = record.EncodedSize(); size && *size <= split_size_) {
    Status st = sendInPlace(record, *size, hold);
    Status fl = flush && !hold && st.ok() ? flushAfterSend() : OkStatus();
    endSend();
    if (!st.ok()) return st;
    return fl;
  }
  send_buf_.clear();
  Status st = record.EncodeAppend(send_buf_);
  if (!st.ok()) {
    endSend();
    return Error::WrapKeepText(std::move(st).error());
  }
  st = sendData(PacketKind::Message, send_buf_, hold);
  Status fl = flush && !hold ? flushAfterSend() : OkStatus();
  endSend();
  if (!st.ok()) return st;
  return fl;
}

Status Stream::CloseSend() {
  bool fin;
  {
    MutexLock lock(mu_);
    if (st_.send_closed || st_.terminated) return OkStatus();
    st_.sending = true;
    st_.send_closed = rpcError("send closed");
    fin = st_.recv_closed && terminate(rpcError("stream terminated by both issuing close send"));
  }
  finish(fin);
  // Written without the lock, so that packet handling and cancellation are not held up by a
  // slow connection.
  Status st = sendClosing(PacketKind::CloseSend, {});
  endSend();
  return st;
}

Status Stream::SendError(const Error& err) {
  {
    MutexLock lock(mu_);
    if (st_.terminated) return OkStatus();
    st_.sending = true;
    if (!st_.send_closed) st_.send_closed = Error::Eof();
    (void)terminate(rpcError("stream terminated by sending error"));
  }
  error_buf_.clear();
  AppendErrorPayload(error_buf_, err);
  Status st = sendClosing(PacketKind::Error, error_buf_);
  endSend();
  return st;
}

Status Stream::Close() {
  {
    MutexLock lock(mu_);
    if (st_.terminated) return OkStatus();
    st_.sending = true;
    (void)terminate(rpcError("stream terminated by sending close"));
  }
  Status st = sendClosing(PacketKind::Close, {});
  endSend();
  return st;
}

void Stream::Cancel(Error why) {
  bool fin;
  {
    MutexLock lock(mu_);
    if (st_.terminated) return;
    st_.cancelled = why;
    st_.abandoned = why;
    if (!st_.send_closed) st_.send_closed = Error::Eof();
    // An abandoned call receives nothing more, not even what was queued before.
    dropQueued();
    fin = terminate(why);
  }
  finish(fin);
}

Status ReceiveOn(Stream& stream, PayloadSink& record) { return stream.Receive(record); }

Status SendOn(Stream& stream, const PayloadSource& record) { return stream.Send(record); }

void DiscardOn(Stream& stream) { stream.DiscardFurtherMessages(); }

}  // namespace vorrel::rpc
