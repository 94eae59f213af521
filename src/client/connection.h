#pragma once

// Calls to a vorrel daemon over one TLS client connection (client/tls_client.h), in the
// transport's own frame and packet code (rpc/wire.h): PacketReader, FrameWriter and the error
// payload. A unary call now; a streaming call (several Messages sent, several received until
// CloseSend, all under one deadline) goes beside Call on the same packet helpers.
//
// Results are values. A call that reached the daemon gives an Answer: the reply record's bytes,
// or the daemon's error (code and text). A call that did not gives an Error whose class tells
// why: kUnreachable, kRefused, kTimeout or kConnectionLost (client::FailureOf reads it back).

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

// One connection to one daemon for calls. Threads: none of its own. Thread-safety: one thread
// at a time; the owner makes the calls one after another. A failed call (any Error) leaves the
// connection unusable: later calls fail with kConnectionLost.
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

  // The address connected to, as "host:port" ("[::1]:1337").
  const std::string& peer() const { return tls_->peer(); }

 private:
  explicit Connection(std::unique_ptr<TlsClient> tls);

  // Writes one message of a call as frames of at most the split size, all with one id.
  Status sendMessage(uint64_t stream, uint64_t message, std::string_view record);
  // Reads until the call on `stream` ends: its record and CloseSend, or its Error.
  Result<Answer> readAnswer(uint64_t stream);
  // Marks the connection unusable and gives `e` its class: a lost deadline as kTimeout
  // ("no answer within BUDGET"), an unclassed or protocol error as kConnectionLost.
  Error fail(Error e, Clock::duration budget);

  // Set at construction, then read-only.
  const std::unique_ptr<TlsClient> tls_;

  uint64_t next_stream_ = 1;
  rpc::FrameWriter writer_;
  rpc::PacketReader reader_;
  rpc::Packet packet_;
};

}  // namespace vorrel::client
