#pragma once

// The byte connection every transport layer builds on: a plain socket (FdConn) or a TLS
// session over one (tls::TlsConn). Read and Write may block in different threads at the same
// time; Close may be called from any thread and makes blocked and later calls fail.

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
