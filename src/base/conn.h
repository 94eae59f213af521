#pragma once

// The byte connection every transport layer builds on: a plain socket (FdConn) or a TLS
// session over one (tls::TlsConn). Read and Write may block in different threads at the same
// time; Close may be called from any thread and makes blocked and later calls fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace vorrel {

struct PeerIdentity;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` (which is not empty) and returns the count. The end of
  // the byte stream is the error Error::Eof() ("EOF").
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // As Read, but fails with the errno error ETIMEDOUT ("read: connection timed out") when no
  // byte has arrived `limit` after the call. Connections that cannot time a read (test
  // doubles over memory) read as Read does.
  virtual Result<size_t> ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds limit) {
    (void)limit;
    return Read(buf);
  }
  // Waits at most `limit` (milliseconds::max() for no limit) until a Read would find something
  // (bytes, the end of the stream, a failure) without waiting: true then, false when `limit`
  // passed first. Connections that cannot wait (test doubles over memory) answer true at once.
  virtual bool WaitReadable(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // Gives back memory that only moving bytes needs (the record buffers of an encryption
  // layer), for a connection that has gone quiet; the next Read or Write takes it again.
  // Called by the reader, between Reads.
  virtual void ReleaseIdleBuffers() {}
  // Writes all of `data`.
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Ends the connection. Safe from any thread, concurrently with Read and Write, which then
  // fail; a second call does nothing and returns success. The descriptor itself is released by
  // the destructor, so a thread still inside Read never sees it reused.
  virtual Status Close() = 0;
  // Who the peer is (base/peer.h), once the transport knows: a TLS connection after its
  // handshake. Null before, and for a transport that establishes no identity.
  virtual std::shared_ptr<const PeerIdentity> Peer() const { return nullptr; }
};

// A source of connections.
class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. Errors keep the errno of the failed accept (sys_errno()), so
  // that the caller can tell temporary failures from final ones.
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Makes a blocked and every later Accept fail. Safe from any thread; idempotent.
  virtual Status Close() = 0;
  // The bound address, as "host:port" ("[::]:1337" for the IPv6 wildcard).
  virtual std::string Address() const = 0;
};

}  // namespace vorrel
