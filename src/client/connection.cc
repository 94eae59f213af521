#include "client/connection.h"

#include <algorithm>

#include "base/duration.h"

namespace vorrel::client {

Connection::Connection(std::unique_ptr<TlsClient> tls)
    : tls_(std::move(tls)), reader_(*tls_), writer_(*tls_) {}

Result<std::unique_ptr<Connection>> Connection::Open(std::shared_ptr<const TlsConfig> config,
                                                     const std::string& host, uint16_t port,
                                                     Deadline deadline) {
  auto tls = TlsClient::Open(std::move(config), host, port, deadline);
  if (!tls.ok()) return std::move(tls).error();
  return std::unique_ptr<Connection>(new Connection(std::move(*tls)));
}

Error Connection::fail(Error e, Clock::duration budget) {
  tls_->MarkBroken();
  tls_->set_deadline(Deadline::max());
  if (FailureOf(e) == Failure::kTimeout) {
    return Error::OfClass(kTimeout, "no answer within " + FormatBudget(budget));
  }
  if (e.class_name().empty() || e.HasClass(rpc::kProtocolError)) {
    return Error::Classed(kConnectionLost, std::move(e));
  }
  return e;
}

Status Connection::sendMessage(uint64_t stream, uint64_t message, std::string_view record) {
  size_t off = 0;
  do {
    size_t n = std::min(record.size() - off, rpc::kDefaultSplitSize);
    rpc::Frame f;
    f.data = record.substr(off, n);
    f.id = {stream, message};
    f.kind = rpc::PacketKind::Message;
    off += n;
    f.done = off == record.size();
    VORREL_RETURN_IF_ERROR(writer_.WriteFrame(f));
  } while (off < record.size());
  return OkStatus();
}

namespace {

Clock::duration budgetOf(Deadline deadline) {
  return deadline == Deadline::max() ? Clock::duration::zero() : deadline - Clock::now();
}

}  // namespace

Result<Answer> Connection::Call(std::string_view path, std::string_view request,
                                Deadline deadline) {
  if (tls_->unusable()) {
    return Error::OfClass(kConnectionLost, "the connection failed earlier");
  }
  const Clock::duration budget = budgetOf(deadline);
  tls_->set_deadline(deadline);
  const uint64_t stream = next_stream_++;

  Status st = writer_.WritePacket({stream, 1}, rpc::PacketKind::Invoke, path);
  if (st.ok()) st = sendMessage(stream, 2, request);
  if (st.ok()) st = writer_.WritePacket({stream, 3}, rpc::PacketKind::CloseSend, "");
  if (st.ok()) st = writer_.Flush();
  if (!st.ok()) {
    // A daemon that refused our certificate after the handshake has sent an alert and closed;
    // the write may fail first. Read what came, to tell the refusal from a plain failure.
    if (!tls_->alert_seen()) {
      Result<Answer> a = readAnswer(stream);
      if (!a.ok() && FailureOf(a.error()) == Failure::kRefused) {
        return fail(std::move(a).error(), budget);
      }
    }
    return fail(std::move(st).error(), budget);
  }
  Result<Answer> a = readAnswer(stream);
  if (!a.ok()) return fail(std::move(a).error(), budget);
  tls_->set_deadline(Deadline::max());
  return a;
}

Status Connection::readPacketOf(uint64_t stream) {
  for (;;) {
    Status st = reader_.ReadPacket(packet_);
    if (!st.ok()) {
      if (st.error().IsEof()) {
        return Error::OfClass(kConnectionLost, "the daemon closed the connection before answering");
      }
      return std::move(st).error();
    }
    if (packet_.id.stream < stream) continue;  // the tail of an earlier, abandoned call
    if (packet_.id.stream > stream) {
      return Error::OfClass(kConnectionLost, "protocol error: answer on stream " +
                                                 std::to_string(packet_.id.stream) +
                                                 " to a call on stream " + std::to_string(stream));
    }
    return OkStatus();
  }
}

Result<Answer> Connection::readAnswer(uint64_t stream) {
  Answer answer;
  bool have_message = false;
  for (;;) {
    VORREL_RETURN_IF_ERROR(readPacketOf(stream));
    switch (packet_.kind) {
      case rpc::PacketKind::Message:
        if (have_message) {
          return Error::OfClass(kConnectionLost, "protocol error: a second reply message");
        }
        answer.record.assign(packet_.data);
        have_message = true;
        break;
      case rpc::PacketKind::CloseSend:
        return answer;
      case rpc::PacketKind::Error:
        answer.error = rpc::DecodeErrorPayload(packet_.data);
        answer.record.clear();
        return answer;
      case rpc::PacketKind::Close:
        return Error::OfClass(kConnectionLost, "the daemon abandoned the call");
      default:
        return Error::OfClass(kConnectionLost,
                              "protocol error: unexpected " + rpc::KindName(packet_.kind) + " packet");
    }
  }
}

Result<std::unique_ptr<StreamCall>> Connection::Stream(std::string_view path, Deadline deadline) {
  if (tls_->unusable()) {
    return Error::OfClass(kConnectionLost, "the connection failed earlier");
  }
  const Clock::duration budget = budgetOf(deadline);
  tls_->set_deadline(deadline);
  const uint64_t stream = next_stream_++;
  // Buffered only: it leaves with the first record, in one write.
  Status st = writer_.WritePacket({stream, 1}, rpc::PacketKind::Invoke, path);
  if (!st.ok()) return fail(std::move(st).error(), budget);
  return std::unique_ptr<StreamCall>(new StreamCall(*this, stream, budget));
}

Error StreamCall::failed(Error e) {
  if (abandoned_.load()) return Error::OfClass(kConnectionLost, "the call was abandoned");
  Error out = conn_.fail(std::move(e), budget_);
  // Wakes the other side, which may be waiting on the socket in another thread.
  (void)conn_.tls_->Close();
  return out;
}

Error StreamCall::sendFailed(Error e) {
  // As in Call: a daemon that refused our certificate after the handshake has sent an alert
  // and closed, and the write may fail first. Read what came, to tell the refusal apart.
  if (!conn_.tls_->alert_seen()) {
    Status r = conn_.readPacketOf(stream_);
    if (!r.ok() && client::FailureOf(r.error()) == Failure::kRefused) return failed(std::move(r).error());
  }
  return failed(std::move(e));
}

Status StreamCall::Send(std::string_view record) {
  if (send_closed_) return Error("send after CloseSend");
  Status st = conn_.sendMessage(stream_, next_message_++, record);
  if (st.ok()) st = conn_.writer_.Flush();
  if (!st.ok()) return sendFailed(std::move(st).error());
  return OkStatus();
}

Status StreamCall::SendLast(std::string_view record) {
  if (send_closed_) return Error("send after CloseSend");
  send_closed_ = true;
  Status st = conn_.sendMessage(stream_, next_message_++, record);
  if (st.ok()) st = conn_.writer_.WritePacket({stream_, next_message_++}, rpc::PacketKind::CloseSend, "");
  if (st.ok()) st = conn_.writer_.Flush();
  if (!st.ok()) return sendFailed(std::move(st).error());
  return OkStatus();
}

Status StreamCall::CloseSend() {
  if (send_closed_) return OkStatus();
  send_closed_ = true;
  Status st = conn_.writer_.WritePacket({stream_, next_message_++}, rpc::PacketKind::CloseSend, "");
  if (st.ok()) st = conn_.writer_.Flush();
  if (!st.ok()) return sendFailed(std::move(st).error());
  return OkStatus();
}

Result<Incoming> StreamCall::Receive() {
  if (ended_) return Error("receive after the end of the call");
  Status st = conn_.readPacketOf(stream_);
  if (!st.ok()) return failed(std::move(st).error());
  Incoming in;
  rpc::Packet& p = conn_.packet_;
  switch (p.kind) {
    case rpc::PacketKind::Message:
      in.kind = Incoming::Kind::kMessage;
      in.record.assign(p.data);
      conn_.reader_.Recycle(p);
      return in;
    case rpc::PacketKind::CloseSend:
      ended_ = true;
      in.kind = Incoming::Kind::kEnd;
      return in;
    case rpc::PacketKind::Error:
      ended_ = true;
      in.kind = Incoming::Kind::kError;
      in.error = rpc::DecodeErrorPayload(p.data);
      return in;
    case rpc::PacketKind::Close:
      return failed(Error::OfClass(kConnectionLost, "the daemon abandoned the call"));
    default:
      return failed(Error::OfClass(kConnectionLost,
                                   "protocol error: unexpected " + rpc::KindName(p.kind) + " packet"));
  }
}

void StreamCall::Abandon() {
  abandoned_.store(true);
  conn_.tls_->MarkBroken();
  (void)conn_.tls_->Close();
}

}  // namespace vorrel::client
