#pragma once

// Test fixture support: certificates made with the certificate commands of vorrelctl (the
// pki library) and, for the unusual ones, with the `openssl` command, in a temporary folder
// removed at the end.

#include <string>

#include "tests/util/test_util.h"

namespace vorrel::testing {

class TestPki {
 public:
  // Makes, in a fresh temporary folder:
  //   ca.crt, vorrel.crt/.key (server, ECDSA P-256), client.crt/.key;
  //   other/ca.crt, other/client.crt/.key: a second CA and a client of it;
  //   expired.crt/.key: a client of ca.crt valid only in 2020;
  //   server-only.crt/.key: a client of ca.crt with the serverAuth usage only;
  //   no-eku.crt/.key: a client of ca.crt without extended key usage;
  //   rsa.key (PKCS #8), rsa-pkcs1.key, rsa.crt (self-signed), ec-sec1.key (vorrel.key as SEC 1),
  //   ed448.crt (self-signed Ed448), ed25519.key.
  // Fails the current test (and leaves ok() false) when a command fails.
  TestPki();

  bool ok() const { return ok_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  const TempDir& dir() const { return dir_; }

 private:
  bool run(std::vector<std::string> argv);
  // One pki command (the words after `vorrelctl pki`).
  bool pki(std::vector<std::string> args);
  TempDir dir_;
  bool ok_ = true;
};

// Runs `argv`, failing the current test with its output when it does not exit 0.
bool RunOk(std::vector<std::string> argv, const std::string& cwd = "");

}  // namespace vorrel::testing
