#pragma once

// Who is at the other end of a connection, as the transport established it, and how a call's
// handler finds out: the connection fills a PeerIdentity once (a TLS connection right after its
// handshake), the connection manager puts it into each call's context, and PeerOf reads it
// back. Access rules and audit lines are built on it.

#include <string>
#include <vector>

namespace vorrel {

class Context;

// Read-only once made; shared by the connection and the contexts of its calls.
struct PeerIdentity {
  // The peer's address as "ip:port" ("[::1]:40000" for IPv6).
  std::string address;
  // From the client certificate; all empty when the peer presented none (the daemon asks for
  // none in its insecure configuration). The subject's common name; the SHA-256 of the
  // certificate's DER form in lower-case hex; the subjectAltName entries as text ("DNS:x",
  // "IP:1.2.3.4").
  std::string common_name;
  std::string fingerprint;
  std::vector<std::string> sans;
};

// The identity of the peer whose call `ctx` belongs to (or of a context made from it); null
// when the context carries none, as outside a served connection.
const PeerIdentity* PeerOf(const Context& ctx);

}  // namespace vorrel
