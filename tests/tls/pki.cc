#include "tests/tls/pki.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "pki/pki.h"

namespace vorrel::testing {

bool RunOk(std::vector<std::string> argv, const std::string& cwd) {
  RunOptions options(argv);
  if (!cwd.empty()) options.cwd = cwd;
  options.timeout = Duration(60000);
  auto result = RunProgram(options);
  if (!result.ok()) {
    ADD_FAILURE() << argv[0] << ": " << result.error().text();
    return false;
  }
  if (!result->status.exited || result->status.code != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << "failed:\n" << result->out << result->err;
    return false;
  }
  return true;
}

bool TestPki::run(std::vector<std::string> argv) {
  if (!ok_) return false;
  ok_ = RunOk(std::move(argv), dir_.path());
  return ok_;
}

bool TestPki::pki(std::vector<std::string> args) {
  if (!ok_) return false;
  std::ostringstream out;
  std::ostringstream err;
  if (pki::Main(args, out, err) != 0) {
    ADD_FAILURE() << "pki " << args[0] << ": " << err.str();
    ok_ = false;
  }
  return ok_;
}

TestPki::TestPki() {
  // The development layout: a CA, the daemon's certificate for the loopback names and this
  // host's name, and one client.
  std::vector<std::string> server = {"server", dir_.path(), "vorrel", "--san", "localhost",
                                     "127.0.0.1", "::1"};
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
      std::string(host) != "localhost") {
    server.push_back(host);
  }
  pki({"init", dir_.path(), "--name", "vorrel development CA"});
  pki(server);
  pki({"client", dir_.path(), "client"});
  pki({"init", dir_.Path("other"), "--name", "vorrel development CA"});
  pki({"client", dir_.Path("other"), "client"});

  // A client request signed three ways by ca.crt.
  auto client_of_ca = [&](const std::string& name, const std::string& extensions) {
    dir_.WriteFile(name + ".ext", extensions);
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
         "-set_serial", "7", "-days", "30", "-extfile", name + ".ext", "-out", name + ".crt"});
  };
  client_of_ca("server-only", "extendedKeyUsage=serverAuth\n");
  client_of_ca("no-eku", "basicConstraints=CA:FALSE\n");

  // Expired: only `openssl ca` sets dates in the past.
  dir_.WriteFile("ca.cnf",
                 "[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\n"
                 "serial = serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                 "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = clientAuth\n");
  dir_.WriteFile("index.txt", "");
  dir_.WriteFile("serial", "1000\n");
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=expired"});
  run({"openssl", "ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key",
       "-in", "expired.csr", "-out", "expired.crt", "-startdate", "20200101000000Z", "-enddate",
       "20200102000000Z", "-extensions", "ext", "-notext"});

  run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
       "rsa.key"});
  run({"openssl", "rsa", "-in", "rsa.key", "-traditional", "-out", "rsa-pkcs1.key"});
  run({"openssl", "req", "-x509", "-new", "-key", "rsa.key", "-subj", "/CN=rsa", "-days", "30",
       "-out", "rsa.crt"});
  run({"openssl", "ec", "-in", "vorrel.key", "-out", "ec-sec1.key"});
  run({"openssl", "req", "-x509", "-newkey", "ed448", "-nodes", "-keyout", "ed448.key", "-subj",
       "/CN=ed448", "-days", "30", "-out", "ed448.crt"});
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", "ed25519.key"});
}

}  // namespace vorrel::testing
