#include "rpc/stream.h"

#include <algorithm>

namespace vorrel::rpc {

// ---- Latch

bool Latch::Set(std::optional<Error> err) {
  {
    MutexLock lock(mu_);
    if (set_.load()) return false;
    err_ = std::move(err);
    set_.store(true);
  }
  // Outside the lock: the event's callbacks may take other locks.
  event_.Notify();
  return true;
}

// ---- PacketSlot

void PacketSlot::Put(std::string_view data) {
  MutexLock lock(mu_);
  if (discard_ || closed_) return;
  data_ = data;
  present_ = true;
  cv_.NotifyAll();
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return busy_ ? false : !(present_ && !closed_ && !discard_); });
}

Result<std::string_view> PacketSlot::Take() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [&] {
    mu_.AssertHeld();
    return present_ || closed_.has_value(); });
  if (closed_) return *closed_;
  busy_ = true;
  return data_;
}

void PacketSlot::Consumed() {
  MutexLock lock(mu_);
  data_ = {};
  present_ = false;
  busy_ = false;
  cv_.NotifyAll();
}

void PacketSlot::Close(const Error& err) {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = err;
  data_ = {};
  present_ = false;
  cv_.NotifyAll();
}

void PacketSlot::Discard() {
  MutexLock lock(mu_);
  discard_ = true;
  if (!busy_) {
    data_ = {};
    present_ = false;
  }
  cv_.NotifyAll();
}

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

void Stream::terminate(const Error& err) {
  mu_.AssertHeld();
  send_.Set(err);
  recv_.Set(err);
  if (term_.Set(err) && notices_ != nullptr) notices_->Push(TerminationNotice{});
  slot_.Close(err);
  checkFinished();
}

void Stream::checkFinished() {
  if (term_.IsSet() && !write_.held() && !read_.held()) {
    if (fin_.Set()) ctx_->Cancel(Error::Canceled());
  }
}

Status Stream::HandlePacket(const Packet& pkt) {
  if (term_.IsSet() || pkt.id.stream != id_) return OkStatus();
  if (pkt.kind == PacketKind::Message) {
    // Without the state lock: cancellation must be able to close the slot meanwhile.
    slot_.Put(pkt.data);
    return OkStatus();
  }
  MutexLock lock(mu_);
  if (term_.IsSet()) return OkStatus();
  switch (pkt.kind) {
    case PacketKind::Invoke: {
      Error err = Error::OfClass(kProtocolError, "invoke on existing stream");
      terminate(err);
      return err;
    }
    case PacketKind::Error: {
      Error remote = DecodeErrorPayload(pkt.data);
      send_.Set(Error::Eof());
      terminate(remote);
      return OkStatus();
    }
    case PacketKind::Close:
      recv_.Set(Error::Eof());
      slot_.Close(Error::Eof());
      terminate(rpcError("remote closed the stream"));
      return OkStatus();
    case PacketKind::CloseSend:
      recv_.Set(Error::Eof());
      slot_.Close(Error::Eof());
      if (send_.IsSet()) terminate(rpcError("stream terminated by both issuing close send"));
      return OkStatus();
    default: {
      Error err = Error::OfClass(kInternalError, "unknown packet kind: " + KindName(pkt.kind));
      terminate(err);
      return err;
    }
  }
}

Status Stream::Receive(void* record, const Codec& codec) {
  read_.Lock();
  Result<std::string_view> data = slot_.Take();
  read_.Unlock();
  checkFinished();
  if (!data.ok()) return std::move(data).error();
  // The reader keeps the bytes alive until Consumed, whatever happens to the stream meanwhile.
  Status st = codec.Unmarshal(*data, record);
  slot_.Consumed();
  return st;
}

Status Stream::DecodeRequest(std::string_view data, void* record, const Codec& codec) {
  read_.Lock();
  Status st;
  if (recv_.IsSet()) {
    st = recv_.ErrorOr(Error::Eof());
  } else {
    st = codec.Unmarshal(data, record);
  }
  read_.Unlock();
  checkFinished();
  return st;
}

std::optional<Error> Stream::ReceiveClosed() const {
  if (!recv_.IsSet()) return std::nullopt;
  return recv_.ErrorOr(Error::Eof());
}

Status Stream::sendData(PacketKind kind, std::string_view data) {
  ++message_id_;
  for (;;) {
    if (send_.IsSet()) return send_.ErrorOr(Error::Eof());
    if (term_.IsSet()) return term_.ErrorOr(Error::Eof());
    const size_t n = std::min(data.size(), split_size_);
    const bool done = n == data.size();
    Status st = writer_.WriteFrame(
        Frame{data.substr(0, n), PacketId{id_, message_id_}, kind, done, /*control=*/false});
    if (!st.ok()) return cancelOr(std::move(st).error());
    if (done) return OkStatus();
    data.remove_prefix(n);
  }
}

Status Stream::flushAfterSend() {
  if (!writer_.Unsent()) return OkStatus();
  if (send_.IsSet()) return send_.ErrorOr(Error::Eof());
  if (term_.IsSet()) return term_.ErrorOr(Error::Eof());
  Status st = writer_.Flush();
  if (cancel_.IsSet()) return cancel_.ErrorOr(Error::Canceled());
  return st;
}

Status Stream::sendClosing(PacketKind kind, std::string_view data) {
  ++message_id_;
  Status st = writer_.WritePacket(PacketId{id_, message_id_}, kind, data);
  if (st.ok()) st = writer_.Flush();
  if (cancel_.IsSet()) return cancel_.ErrorOr(Error::Canceled());
  return st;
}

Status Stream::Send(const void* record, const Codec& codec, bool flush) {
  write_.Lock();
  send_buf_.clear();
  Status st = codec.MarshalAppend(send_buf_, record);
  if (!st.ok()) {
    write_.Unlock();
    checkFinished();
    return Error::WrapKeepText(std::move(st).error());
  }
  st = sendData(PacketKind::Message, send_buf_);
  Status fl = flush ? flushAfterSend() : OkStatus();
  write_.Unlock();
  checkFinished();
  if (!st.ok()) return st;
  return fl;
}

Status Stream::CloseSend() {
  mu_.Lock();
  if (send_.IsSet() || term_.IsSet()) {
    mu_.Unlock();
    return OkStatus();
  }
  write_.Lock();
  send_.Set(rpcError("send closed"));
  if (recv_.IsSet()) terminate(rpcError("stream terminated by both issuing close send"));
  // The state lock is dropped before writing so that packet handling and cancellation are
  // not held up by a slow connection; the write guard keeps the frame's message ID ours.
  mu_.Unlock();
  Status st = sendClosing(PacketKind::CloseSend, {});
  write_.Unlock();
  checkFinished();
  return st;
}

Status Stream::SendError(const Error& err) {
  mu_.Lock();
  if (term_.IsSet()) {
    mu_.Unlock();
    return OkStatus();
  }
  write_.Lock();
  send_.Set(Error::Eof());
  terminate(rpcError("stream terminated by sending error"));
  mu_.Unlock();
  error_buf_.clear();
  AppendErrorPayload(error_buf_, err);
  Status st = sendClosing(PacketKind::Error, error_buf_);
  write_.Unlock();
  checkFinished();
  return st;
}

Status Stream::Close() {
  mu_.Lock();
  if (term_.IsSet()) {
    mu_.Unlock();
    return OkStatus();
  }
  write_.Lock();
  terminate(rpcError("stream terminated by sending close"));
  mu_.Unlock();
  Status st = sendClosing(PacketKind::Close, {});
  write_.Unlock();
  checkFinished();
  return st;
}

void Stream::Cancel(Error why) {
  MutexLock lock(mu_);
  if (term_.IsSet()) return;
  cancel_.Set(why);
  send_.Set(Error::Eof());
  terminate(why);
}

}  // namespace vorrel::rpc
