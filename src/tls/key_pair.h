#pragma once

// Internal to src/tls: the key-pair checks shared by both configurations, and the context
// builder behind them.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tls/server_config.h"
#include "tls/ssl_util.h"

namespace vorrel::tls {

struct KeyPair {
  // Every certificate of the certificate input that parses, the server's own first.
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// The checks that turn the PEM text of a certificate chain and of a private key into a key
// pair, in the order that decides which failure is reported.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// A configuration serving `pair`. With a `pool` (possibly empty), client certificates are
// required and verified against it, and checked against `crls` when given; without, none is
// requested.
Result<ServerConfigPtr> NewServerConfig(KeyPair pair, const std::vector<X509Ptr>* pool,
                                        const std::vector<X509CrlPtr>* crls = nullptr);

// Every "X509 CRL" block of the PEM file at `path`; at least one.
Result<std::vector<X509CrlPtr>> ReadCrls(const std::string& path);

}  // namespace vorrel::tls
