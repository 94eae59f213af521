#pragma once

// One call on one connection. A Stream takes the peer's packets for its stream ID from the
// connection's reader thread, lets the serving thread receive the request record and send the
// reply or an error, and is cancelled by the connection manager when the call is abandoned. It
// writes through the connection's shared FrameWriter (wire.h) and decodes received Message
// packets straight from the reader's packet buffer, which the reader does not reuse until the
// receiver has consumed the bytes or the stream has closed its packet slot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "rpc/method.h"
#include "rpc/wire.h"

namespace vorrel::rpc {

// A one-shot event carrying the error value of its first setting. Reading it (IsSet, error)
// takes no lock; setting is serialised by its own lock. The flag is sequentially consistent so
// that two threads each setting one flag and reading the other's cannot both miss.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Stores `err`, marks the latch set and fires its event. True for the first call only.
  bool Set(std::optional<Error> err = std::nullopt);
  bool IsSet() const { return set_.load(); }
  // The first setting's error (may be none). Only meaningful once IsSet().
  const std::optional<Error>& error() const { return err_; }
  // The error, or `fallback` when the latch was set without one.
  Error ErrorOr(Error fallback) const { return err_ ? *err_ : std::move(fallback); }
  // Fires at the first setting, also for waiters that start later.
  const Event& event() const { return event_; }

 private:
  Mutex mu_;
  // Written once, under mu_, before set_ becomes true; read-only afterwards.
  std::optional<Error> err_;
  std::atomic<bool> set_{false};
  Event event_;
};

// A single-slot hand-over of received Message data from the reader thread to the receiver.
// The bytes belong to the reader's buffer: Put returns only when the receiver is done with
// them (Consumed), the slot is closed while nobody holds them, or surplus data is discarded.
class PacketSlot {
 public:
  // Reader thread: offers `data` and waits until it has been consumed, the slot is closed, or
  // the slot discards. A receiver that took the bytes keeps Put waiting until Consumed, even
  // if the slot is closed meanwhile, so the reader never reuses bytes still being decoded.
  void Put(std::string_view data);
  // Receiver: waits for data; returns it, or the closing error once the slot is closed.
  Result<std::string_view> Take();
  // Receiver: done with the bytes returned by Take.
  void Consumed();
  // Closes the slot for good with `err`; a second close changes nothing.
  void Close(const Error& err);
  // From now on data is dropped at once (a waiting Put is released if nobody holds its bytes).
  void Discard();

 private:
  Mutex mu_;
  CondVar cv_;
  std::string_view data_ VORREL_GUARDED_BY(mu_);
  bool present_ VORREL_GUARDED_BY(mu_) = false;
  // Take returned the bytes and Consumed has not yet been called.
  bool busy_ VORREL_GUARDED_BY(mu_) = false;
  bool discard_ VORREL_GUARDED_BY(mu_) = false;
  std::optional<Error> closed_ VORREL_GUARDED_BY(mu_);
};

// One notice per stream, posted at its first termination.
struct TerminationNotice {};
using NoticeQueue = Queue<TerminationNotice>;

// The state of one call. Shared (shared_ptr) by the serving thread, which got it from the
// connection manager, and the manager, whose reader thread hands it packets and whose stream
// thread watches it.
//
// Thread-safety: HandlePacket from the reader thread only; Receive, Send, CloseSend, SendError
// and Close from the serving thread only; Cancel and the accessors from any thread.
//
// Lock order: state lock, then write guard. The state lock is never held across a write; the
// write guard is held until a packet's frames are written and flushed.
class Stream {
 public:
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

  // Waits for the peer's next Message and decodes it into `record` with `codec`.
  Status Receive(void* record, const Codec& codec);
  // Reader thread: decodes the call's request into `record` straight from `data`, the bytes of
  // a Message packet in the reader's own buffer, as Receive would after taking it. Fails with
  // the receive side's closing error when the peer's sending has already ended.
  Status DecodeRequest(std::string_view data, void* record, const Codec& codec);
  // The error that receiving ends with once the peer's sending is closed (its CloseSend,
  // Close or Error, or cancellation); none while it is open.
  std::optional<Error> ReceiveClosed() const;
  // Encodes `record` and sends it as one Message packet of frames of at most split size.
  // Without `flush` the last frames may stay in the writer's buffer, for a closing packet that
  // follows at once to take along.
  Status Send(const void* record, const Codec& codec, bool flush = true);
  // Sends CloseSend unless this side's sending is already closed or the stream terminated.
  Status CloseSend();
  // Sends an Error packet with `err`'s code and text, unless terminated.
  Status SendError(const Error& err);
  // Sends Close and terminates, unless terminated.
  Status Close();
  // Abandons the call with `why` without sending anything.
  void Cancel(Error why);

  // Drops any further Message from the peer. A unary call reads exactly one request; a peer
  // that sends more would otherwise keep the reader thread waiting in the slot, unable to read
  // the CloseSend that ends the call.
  void DiscardFurtherMessages() { slot_.Discard(); }

  bool IsTerminated() const { return term_.IsSet(); }
  const Event& Terminated() const { return term_.event(); }
  bool IsFinished() const { return fin_.IsSet(); }
  const Event& Finished() const { return fin_.event(); }
  bool IsCancelled() const { return cancel_.IsSet(); }

 private:
  // A lock plus a flag readable without it, set while a send or a receive is in progress.
  class Guard {
   public:
    void Lock() VORREL_ACQUIRE(mu_) {
      mu_.Lock();
      held_.store(true);
    }
    void Unlock() VORREL_RELEASE(mu_) {
      held_.store(false);
      mu_.Unlock();
    }
    bool held() const { return held_.load(); }

   private:
    Mutex mu_;
    std::atomic<bool> held_{false};
  };

  void terminate(const Error& err) VORREL_REQUIRES(mu_);
  void checkFinished();
  // REQUIRES: write guard held. Frames of one packet, checking the latches before each.
  Status sendData(PacketKind kind, std::string_view data);
  // REQUIRES: write guard held.
  Status flushAfterSend();
  // REQUIRES: write guard held. One done frame and a flush, for the closing packets.
  Status sendClosing(PacketKind kind, std::string_view data);
  Error cancelOr(Error err) const { return cancel_.IsSet() ? cancel_.ErrorOr(err) : err; }

  // Set at construction, then read-only.
  const ContextPtr ctx_;
  const uint64_t id_;
  FrameWriter& writer_;
  const size_t split_size_;
  NoticeQueue* const notices_;

  PacketSlot slot_;

  // State lock: serialises the closing operations, cancellation and packet handling.
  Mutex mu_;
  Guard write_;
  Guard read_;

  // Under the write guard.
  uint64_t message_id_ = 0;
  std::string send_buf_;
  std::string error_buf_;

  Latch send_;
  Latch recv_;
  Latch term_;
  Latch fin_;
  Latch cancel_;
};

}  // namespace vorrel::rpc
