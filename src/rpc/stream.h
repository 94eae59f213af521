#pragma once

// One call on one connection. A Stream takes the peer's packets for its stream ID from the
// connection's reader thread, lets the serving thread receive the request record and send the
// reply or an error, and is cancelled by the connection manager when the call is abandoned. It
// writes through the connection's shared FrameWriter (wire.h) and decodes received Message
// packets straight from the reader's packet buffer, which the reader does not reuse until the
// receiver is done with the bytes or the stream has dropped them. A streaming call's Messages
// of up to 64 KiB are handed over whole instead (HandleMessage): the stream takes the packet's
// buffer, giving the reader an emptied one back, and keeps up to kQueuedMessages of them, so
// that the reader goes on reading while the receiver works through them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/latch.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "rpc/method.h"
#include "rpc/wire.h"

namespace vorrel::rpc {

// One notice per stream, posted at its first termination.
struct TerminationNotice {};
using NoticeQueue = Queue<TerminationNotice>;

// The state of one call. Shared (shared_ptr) by the connection manager, whose thread hands it
// the peer's packets, and the handler's side, which receives and sends on it.
//
// Thread-safety: HandlePacket from the reader thread only; Receive, Send, CloseSend, SendError
// and Close from the serving side, one at a time, except that one thread may Receive while
// another sends (a bidirectional call); Cancel and the accessors from any thread.
// One lock guards the whole state of the call; it is never held across a write or a decode,
// and nobody waits with it held except on its condition (the reader for its Message to be
// consumed, a receiver for a Message).
class Stream {
 public:
  // The most Messages a stream keeps queued for its receiver (HandleMessage).
  static constexpr size_t kQueuedMessages = 8;

  // `notices` (may be null) receives one notice at the first termination and must outlive the
  // stream. Creating a stream drops whatever the writer still buffers from an earlier call.
  Stream(const ContextPtr& parent, uint64_t id, FrameWriter& writer, size_t split_size,
         NoticeQueue* notices);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The handler's context: the parent's values; cancelled exactly when the stream finishes.
  CallContext& context() const { return *ctx_; }
  const ContextPtr& context_ptr() const { return ctx_; }
  uint64_t id() const { return id_; }

  // Reader thread: one packet of the peer. Returns an error only for a packet that must end
  // the connection ("invoke on existing stream", "unknown packet kind: ...").
  Status HandlePacket(const Packet& pkt);
  // Reader thread: a Message of a streaming call, as HandlePacket, except that one whose
  // buffer needs no read budget (at most kSmallPacketBytes) is queued instead of waited for:
  // its buffer is swapped with an emptied one, and the reader waits only while kQueuedMessages
  // are queued. Receivers see the queued Messages, in order, before the end of the peer's
  // sending; a cancelled stream drops them. What a call holds for this is at most
  // kQueuedMessages small buffers, and nothing once the peer's sending is over.
  Status HandleMessage(Packet& pkt);

  // Waits for the peer's next Message and decodes it into `record`.
  Status Receive(PayloadSink& record);
  // Waits for the peer's next Message and hands over its bytes undecoded: swapped into
  // `bytes` when queued (the stream keeps the old buffer of `bytes` for a later Message),
  // copied when not.
  Status ReceiveBytes(std::string& bytes);
  // As ReceiveBytes for a Message already queued, without waiting: false when none is (the
  // next Receive or ReceiveBytes tells whether more will come).
  bool TryReceiveBytes(std::string& bytes);
  // Reader thread: decodes the call's request into `record` straight from `data`, the bytes of
  // a Message packet in the reader's own buffer, as Receive would after taking it. Fails with
  // the receive side's closing error when the peer's sending has already ended.
  Status DecodeRequest(std::string_view data, PayloadSink& record);
  // The error that receiving ends with once the peer's sending is closed (its CloseSend,
  // Close or Error, or cancellation); none while it is open.
  std::optional<Error> ReceiveClosed() const;
  // Encodes `record` into the stream's reused send buffer and sends it as one Message packet of
  // frames of at most split size; a record that knows its size (EncodedSize) and fits in one
  // frame is encoded straight into the writer's buffer. Without `flush` the last frames may
  // stay in the writer's buffer, for a closing packet that follows at once to take along. With
  // `hold` (more records follow at once) they may stay there until the writer holds
  // kMaxHeldBytes, so that a run of records goes out in a few connection writes; the last of
  // the run is sent without it.
  Status Send(const PayloadSource& record, bool flush = true, bool hold = false);
  // Sends CloseSend unless this side's sending is already closed or the stream terminated.
  Status CloseSend();
  // Sends an Error packet with `err`'s code and text, unless terminated.
  Status SendError(const Error& err);
  // Sends Close and terminates, unless terminated.
  Status Close();
  // Abandons the call with `why` without sending anything.
  void Cancel(Error why);

  // Drops any further Message from the peer. A unary call reads exactly one request; a peer
  // that sends more would otherwise keep the reader thread waiting for its Message to be taken, unable to read
  // the CloseSend that ends the call.
  void DiscardFurtherMessages();

  bool IsTerminated() const;
  bool IsFinished() const;
  bool IsCancelled() const;
  // Why the call was abandoned, once it was: the peer's Close ("remote closed the stream") or
  // Error (its error), or Cancel (its error). None while it is not, or when it ended otherwise.
  std::optional<Error> Abandoned() const;
  // The data bytes of the Message packets sent so far (what the frames carried).
  uint64_t message_bytes_sent() const {
    return message_bytes_sent_.load(std::memory_order_relaxed);
  }

 private:
  // Everything that changes during the call, under mu_. An absent error means "not yet".
  struct State {
    // This side's sending is closed, and why.
    std::optional<Error> send_closed;
    // The peer's sending is closed, and why: what receiving fails with from then on. Set
    // at the latest at termination.
    std::optional<Error> recv_closed;
    // The call has ended for both sides (send_closed and recv_closed are set too).
    std::optional<Error> terminated;
    // Abandoned by Cancel, with the cancellation error.
    std::optional<Error> cancelled;
    // Abandoned by the peer's Close or Error, or by Cancel, and why.
    std::optional<Error> abandoned;
    // Terminated with no send or receive in progress; the call context is cancelled then.
    bool finished = false;
    // A send (serving side) or a receive is in progress.
    bool sending = false;
    bool receiving = false;
    // The hand-over of a received Message: its bytes (the reader's buffer) while offered;
    // `taken` while a receiver decodes them, so the reader does not reuse them before.
    std::string_view offered;
    bool present = false;
    bool taken = false;
    // Further Messages are dropped at once.
    bool discard = false;
    // Messages handed over whole (HandleMessage), a ring of kQueuedMessages buffers: the
    // queued ones are slots head, head + 1, ... (count of them); the others keep the capacity
    // of consumed ones for the reader to swap in. `head_taken` while a receiver decodes the
    // head slot outside the lock: it stays queued until then.
    std::string ring[kQueuedMessages];
    size_t head = 0;
    size_t count = 0;
    bool head_taken = false;
  };

  // Drops the queued Messages (but the one being decoded) and, once nothing is queued, the
  // buffers kept for them.
  void dropQueued() VORREL_REQUIRES(mu_);
  // After taking the head slot: the next one is the head; releases the kept buffers once the
  // peer's sending is over and nothing is queued.
  void popQueued() VORREL_REQUIRES(mu_);
  // Waits until a Message is queued or on offer, or receiving has ended.
  void awaitMessage() VORREL_REQUIRES(mu_);
  // The receiver is done with the Message on offer: the reader may go on.
  void releaseOffered() VORREL_EXCLUDES(mu_);
  // What one receive got: the end of receiving (`closed`), a queued Message (`queued`), or the
  // one on offer, now taken, in `data`.
  struct Received {
    std::optional<Error> closed;
    bool queued = false;
    std::string_view data;
  };
  // Waits for the next Message or the end of receiving; the common part of the receives. A
  // queued Message is swapped into `*into` and popped, or, with `into` null, left queued in
  // `data` (head_taken) for the caller to decode and pop.
  Received receiveNext(std::string* into) VORREL_EXCLUDES(mu_);
  // Each REQUIRES mu_; the ones returning bool return whether the call just finished, which
  // the caller acts on (finish()) once it has released mu_.
  bool terminate(const Error& err) VORREL_REQUIRES(mu_);
  void closeReceiving(const Error& err) VORREL_REQUIRES(mu_);
  bool checkFinished() VORREL_REQUIRES(mu_);
  // Cancels the call context when `finished` (call without mu_: the context's callbacks may
  // call back into this stream).
  void finish(bool finished);
  // A receive that found the call finished by another thread, which cancels the call context
  // just after: waits for that, so that the receive returns with the context cancelled.
  void awaitFinish(bool finished_elsewhere);
  // Ends a send started with `st_.sending = true`.
  void endSend();
  // A send in progress (sending set): frames of one packet, checking before each that the
  // stream may still send.
  Status sendData(PacketKind kind, std::string_view data, bool hold = false);
  // A send in progress: `record`, of `size` bytes, as one frame encoded in the writer's buffer.
  Status sendInPlace(const PayloadSource& record, size_t size, bool hold);
  Status flushAfterSend();
  // One done frame and a flush, for the closing packets.
  Status sendClosing(PacketKind kind, std::string_view data);
  // The error a send stops with now, if it must stop.
  std::optional<Error> sendStop();
  Error cancelOr(Error err);

  // Set at construction, then read-only.
  const ContextPtr ctx_;
  const uint64_t id_;
  FrameWriter& writer_;
  const size_t split_size_;
  NoticeQueue* const notices_;

  mutable Mutex mu_;
  // Wakes the reader waiting for its Message to be consumed and the receiver waiting for one.
  CondVar cv_;
  State st_ VORREL_GUARDED_BY(mu_);

  // The sending side's own (one send at a time, from the serving side).
  uint64_t message_id_ = 0;
  std::string send_buf_;
  std::string error_buf_;
  // Written by the sending side, read by whoever reports the call once it is over; several
  // threads may send on one stream (one at a time), so it is atomic.
  std::atomic<uint64_t> message_bytes_sent_{0};
};

}  // namespace vorrel::rpc
