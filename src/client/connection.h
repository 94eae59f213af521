#pragma once

// Calls to a vorrel daemon over one TLS client connection (client/tls_client.h), in the
// transport's own frame and packet code (rpc/wire.h): PacketReader, FrameWriter and the error
// payload. A unary call (Call), and a streaming call (Stream: any number of Messages sent and
// received, under one deadline) on the same packet helpers.
//
// Results are values. A call that reached the daemon gives an Answer: the reply record's bytes,
// or the daemon's error (code and text). A call that did not gives an Error whose class tells
// why: kUnreachable, kRefused, kTimeout or kConnectionLost (client::FailureOf reads it back).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "client/failure.h"
#include "client/tls_client.h"
#include "client/tls_config.h"
#include "rpc/wire.h"

namespace vorrel::client {

// What a daemon answered to one call.
struct Answer {
  // The daemon's error (its code and text), or nullopt when it answered with a record.
  std::optional<Error> error;
  // The reply record's bytes (empty when the daemon answered with no record).
  std::string record;

  bool ok() const { return !error.has_value(); }
};

// What a daemon sent next on a streaming call: one reply record, or the end of its side, which
// is its CloseSend or its Error.
struct Incoming {
  enum class Kind { kMessage, kEnd, kError };
  Kind kind = Kind::kEnd;
  // kMessage: the record's bytes.
  std::string record;
  // kError: the daemon's error (its code and text).
  std::optional<Error> error;
};

class Connection;

// One streaming call on a Connection (Connection::Stream): the Invoke has been sent; the caller
// sends request records as it produces them and ends its side with CloseSend, and receives the
// daemon's records one by one until the daemon's CloseSend or Error. Every wait of either side
// is bounded by the call's deadline, whatever the daemon sends.
//
// Threads: none of its own. Thread-safety: the sending side (Send, CloseSend) belongs to one
// thread and the receiving side (Receive) to one thread, the same or another: a caller whose
// input may be larger than what the daemon buffers (standard input for a program that writes
// while it reads) sends on one thread and receives on another, so that neither side waits for
// the other. Abandon from any thread. The call, and the Connection, must outlive both.
//
// A failure of either side (any Error) abandons the call: the connection is closed, so the
// other side's wait ends at once with an error, and the connection is unusable afterwards.
class StreamCall {
 public:
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Sends one request record (a Message of as many frames as it needs) and flushes it.
  Status Send(std::string_view record);
  // Ends the sending side (CloseSend). Further Sends are errors.
  Status CloseSend();
  // Send and CloseSend in one write, for a caller with one record to send.
  Status SendLast(std::string_view record);
  // The daemon's next record, or the end of its side (kEnd or kError; after which Receive must
  // not be called again).
  Result<Incoming> Receive();
  // Ends the call at once, from any thread: the connection is shut down, so a Send or Receive
  // waiting in another thread returns (kConnectionLost, "the call was abandoned"), and the
  // daemon sees its peer leave (Exec then stops the program, unless asked to keep it running).
  // The connection is unusable afterwards.
  void Abandon();

 private:
  friend class Connection;
  StreamCall(Connection& conn, uint64_t stream, Clock::duration budget)
      : conn_(conn), stream_(stream), budget_(budget) {}
  // Classes `e` as Connection::fail does, closes the connection (waking the other side) and
  // returns it; after Abandon, "the call was abandoned" instead.
  Error failed(Error e);
  // failed() for a write that failed, telling a refusal of our certificate apart.
  Error sendFailed(Error e);

  // Set at construction, then read-only.
  Connection& conn_;
  const uint64_t stream_;
  const Clock::duration budget_;

  std::atomic<bool> abandoned_{false};
  // Sending side only.
  uint64_t next_message_ = 2;
  bool send_closed_ = false;
  // Receiving side only.
  bool ended_ = false;
};

// One connection to one daemon for calls. Threads: none of its own. Thread-safety: one thread
// at a time makes the calls, one after another, except that a StreamCall's two sides may run
// on two threads (see there). A failed call (any Error) leaves the connection unusable: later
// calls fail with kConnectionLost.
class Connection {
 public:
  // TlsClient::Open, ready for calls.
  static Result<std::unique_ptr<Connection>> Open(std::shared_ptr<const TlsConfig> config,
                                                  const std::string& host, uint16_t port,
                                                  Deadline deadline);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One unary call: Invoke with `path`, Message with `request` (an encoded record), CloseSend;
  // then reads the answer, Message and CloseSend or one Error, until `deadline`.
  Result<Answer> Call(std::string_view path, std::string_view request, Deadline deadline);

  // Starts a streaming call: its Invoke with `path`, which leaves with the first record. The call's every wait, on either
  // side, ends by `deadline`. One call at a time: the next call starts once this one has
  // ended (the daemon's end received and CloseSend sent) or been dropped; a dropped call that
  // did not end is abandoned by the daemon when the next call's Invoke arrives.
  Result<std::unique_ptr<StreamCall>> Stream(std::string_view path, Deadline deadline);

  // The address connected to, as "host:port" ("[::1]:1337").
  const std::string& peer() const { return tls_->peer(); }

 private:
  friend class StreamCall;
  explicit Connection(std::unique_ptr<TlsClient> tls);

  // Reads the next packet of the call on `stream` into packet_, skipping the tail of earlier
  // calls.
  Status readPacketOf(uint64_t stream);

  // Writes one message of a call as frames of at most the split size, all with one id.
  Status sendMessage(uint64_t stream, uint64_t message, std::string_view record);
  // Reads until the call on `stream` ends: its record and CloseSend, or its Error.
  Result<Answer> readAnswer(uint64_t stream);
  // Marks the connection unusable and gives `e` its class: a lost deadline as kTimeout
  // ("no answer within BUDGET"), an unclassed or protocol error as kConnectionLost.
  Error fail(Error e, Clock::duration budget);

  // Set at construction, then read-only.
  const std::unique_ptr<TlsClient> tls_;

  // The thread making calls (the receiving side of a streaming call).
  uint64_t next_stream_ = 1;
  rpc::PacketReader reader_;
  rpc::Packet packet_;
  // Any thread: the writer keeps whole frames in order (it has its own lock).
  rpc::FrameWriter writer_;
};

}  // namespace vorrel::client
