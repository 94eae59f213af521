#pragma once

// The throw-away configuration: a fresh Ed25519 key pair and a self-signed certificate made
// in memory at every call, no client certificate asked for.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "tls/server_config.h"

namespace vorrel::tls {

// A certificate and its key as PEM ("CERTIFICATE" and PKCS #8 "PRIVATE KEY" blocks).
struct PemKeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// Makes a new Ed25519 key pair from the system's random source and the certificate clients
// meet in the insecure configuration: version 3, serial 1, empty issuer and subject, both
// validity times 0001-01-01 00:00:00 UTC as GeneralizedTime, an empty extensions list,
// signed by its own key. Nothing is written to disk.
Result<PemKeyPair> MakeThrowAwayCertificate();

// The insecure configuration over a certificate from MakeThrowAwayCertificate, loaded
// through the same checks as a certificate and key file pair.
Result<ServerConfigPtr> InsecureTLSConfig();

}  // namespace vorrel::tls
