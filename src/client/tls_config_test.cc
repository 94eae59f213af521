#include "client/tls_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pki/pki.h"
#include "tests/util/test_util.h"

namespace vorrel::client {
namespace {

// A CA and a client certificate made by the pki library, in a fresh folder.
struct Pki {
  Pki() {
    EXPECT_TRUE(pki::InitCa(dir.path(), {}).ok());
    EXPECT_TRUE(pki::IssueClient(dir.path(), "alice", {}).ok());
    EXPECT_TRUE(pki::IssueClient(dir.path(), "bob", {}).ok());
  }
  TlsOptions options(const std::string& cert = "alice", const std::string& key = "alice") const {
    return {dir.Path("ca.crt"), dir.Path(cert + ".crt"), dir.Path(key + ".key"), false};
  }
  testing::TempDir dir;
};

TEST(TlsConfig, LoadsThePemFilesTheOperatorNamed) {
  Pki pki;
  auto config = TlsConfig::Create(pki.options());
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_FALSE((*config)->insecure());
}

TEST(TlsConfig, RefusesFilesThatAreNotCertificatesOrKeysWithTheirPath) {
  Pki pki;
  const std::string fifo = pki.dir.Path("fifo.crt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = pki.dir.WriteFile("text.crt", "not a certificate\n");
  struct Row {
    const char* name;
    TlsOptions options;
    std::string error;
  };
  const Row rows[] = {
      {"missing CA", {pki.dir.Path("none.crt"), "", "", false},
       "could not read CA file " + pki.dir.Path("none.crt") + ": no such file or directory"},
      // A FIFO is refused at once rather than waited on for a writer.
      {"FIFO as CA", {fifo, "", "", false},
       "could not read CA file " + fifo + ": not a regular file"},
      {"folder as certificate", {pki.dir.Path("ca.crt"), pki.dir.path(), "", false},
       "could not read certificate " + pki.dir.path() + ": is a directory"},
      {"text as CA", {text, pki.dir.Path("alice.crt"), pki.dir.Path("alice.key"), false},
       "load CA file " + text + ": no certificate found"},
      {"key of another certificate", pki.options("alice", "bob"),
       "key " + pki.dir.Path("bob.key") + " does not match certificate " +
           pki.dir.Path("alice.crt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = TlsConfig::Create(row.options);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text().substr(0, row.error.size()), row.error);
  }
}

TEST(TlsConfig, InsecureReadsNoFile) {
  auto config = TlsConfig::Create({"/nonexistent/ca.crt", "", "", true});
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_TRUE((*config)->insecure());
}

}  // namespace
}  // namespace vorrel::client
