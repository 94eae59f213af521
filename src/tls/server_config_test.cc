#include "tls/server_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tls/pem.h"
#include "tls/self_signed.h"

namespace vorrel::tls {
namespace {

// A folder under the system's temporary folder, removed with its files at the end.
class Files {
 public:
  Files() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tls_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~Files() { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::string Block(const std::string& type, const std::string& base64 = "aGVsbG8=") {
  return "-----BEGIN " + type + "-----\n" + base64 + "\n-----END " + type + "-----\n";
}

TEST(ServerTLSConfig, ReadsTheCaFileFirstAndReportsItsError) {
  Files files;
  auto config = ServerTLSConfig(files.Path("ca.crt"), files.Path("vorrel.crt"),
                                files.Path("vorrel.key"));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(), "open " + files.Path("ca.crt") + ": no such file or directory");
}

TEST(ServerTLSConfig, ReadsCertificateThenKey) {
  Files files;
  std::string ca = files.Write("ca.crt", "");
  auto config = ServerTLSConfig(ca, files.Path("vorrel.crt"), files.Path("vorrel.key"));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(),
            "open " + files.Path("vorrel.crt") + ": no such file or directory");
  std::string cert = files.Write("vorrel.crt", "");
  config = ServerTLSConfig(ca, cert, files.Path("vorrel.key"));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(),
            "open " + files.Path("vorrel.key") + ": no such file or directory");
}

// Each of the three files is read only when it is a regular file of at most 16 MiB, so a
// device, a FIFO or a huge file under one of the names fails start-up with a clear error
// instead of stalling it or exhausting memory.
TEST(ServerTLSConfig, ReadsOnlyRegularFilesOfBoundedSize) {
  Files files;
  const std::string empty = files.Write("empty.pem", "");
  const std::string fifo = files.Path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = files.Write("huge.pem", "");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{16} << 20) + 1), 0);  // sparse, so quick to make
  const std::string limit = files.Write("limit.pem", "");
  ASSERT_EQ(::truncate(limit.c_str(), off_t{16} << 20), 0);
  const std::string folder = files.Path("");

  struct Case {
    std::string ca, cert, key, error;
  };
  const Case kCases[] = {
      {"/dev/zero", empty, empty, "read /dev/zero: not a regular file"},
      {empty, folder, empty, "read " + folder + ": is a directory"},
      {empty, empty, fifo, "read " + fifo + ": not a regular file"},
      {huge, empty, empty, "read " + huge + ": larger than 16 MiB"},
      {empty, huge, empty, "read " + huge + ": larger than 16 MiB"},
      {empty, empty, huge, "read " + huge + ": larger than 16 MiB"},
      // 16 MiB itself is read; the first check of its content fails.
      {limit, limit, empty, "tls: failed to find any PEM data in certificate input"},
  };
  for (const Case& c : kCases) {
    auto config = ServerTLSConfig(c.ca, c.cert, c.key);
    ASSERT_FALSE(config.ok()) << c.error;
    EXPECT_EQ(config.error().text(), c.error);
  }
}

TEST(ServerTLSConfig, RelativePathsAreTakenAgainstTheWorkingDirectory) {
  auto config = ServerTLSConfig("ca.crt", "vorrel.crt", "vorrel.key");
  if (::access("ca.crt", F_OK) == 0) GTEST_SKIP() << "a ca.crt is in the working directory";
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(), "open ca.crt: no such file or directory");
}

TEST(ServerTLSConfig, KeyPairFailuresInTheirOrder) {
  auto a = MakeThrowAwayCertificate();
  auto b = MakeThrowAwayCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
    std::string text;
  };
  const Row rows[] = {
      {"empty certificate file", "", a->key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"text without pem in certificate file", "not pem\n", a->key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"files switched", a->key_pem, a->cert_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"other private key type in certificate file", Block("EC PRIVATE KEY"), a->key_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"certificate file without certificate", Block("FOO") + Block("PRIVATE KEY"), a->key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO PRIVATE KEY]"},
      {"empty key file", a->cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"key file holds the certificate", a->cert_pem, a->cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key file without private key", a->cert_pem, a->cert_pem + Block("PUBLIC KEY"),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [CERTIFICATE PUBLIC KEY]"},
      {"certificate does not parse", Block("CERTIFICATE"), a->key_pem,
       "x509: malformed certificate"},
      {"certificate checked before key", Block("CERTIFICATE"), Block("PRIVATE KEY"),
       "x509: malformed certificate"},
      {"key does not parse", a->cert_pem, Block("PRIVATE KEY"),
       "tls: failed to parse private key"},
      {"not a pair", a->cert_pem, b->key_pem, "tls: private key does not match public key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Files files;
    auto config = ServerTLSConfig(files.Write("ca.crt", a->cert_pem),
                                  files.Write("c.crt", row.cert), files.Write("c.key", row.key));
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().text(), row.text);
  }
}

TEST(ServerTLSConfig, CaFileWithoutCertificatesIsNoFailure) {
  auto a = MakeThrowAwayCertificate();
  ASSERT_TRUE(a.ok());
  Files files;
  auto config = ServerTLSConfig(files.Write("ca.crt", a->key_pem),
                                files.Write("c.crt", a->cert_pem), files.Write("c.key", a->key_pem));
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_TRUE((*config)->mutual());
}

TEST(ServerTLSConfig, SendsTheWholeChainServerCertificateFirst) {
  auto a = MakeThrowAwayCertificate();
  auto b = MakeThrowAwayCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  Files files;
  auto config = ServerTLSConfig(files.Write("ca.crt", ""),
                                files.Write("c.crt", a->cert_pem + b->cert_pem),
                                files.Write("c.key", a->key_pem));
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_EQ((*config)->chain_der().size(), 2u);
  std::string_view pem_a = a->cert_pem;
  std::string_view pem_b = b->cert_pem;
  EXPECT_EQ((*config)->chain_der()[0], DecodePem(&pem_a)->bytes);
  EXPECT_EQ((*config)->chain_der()[1], DecodePem(&pem_b)->bytes);
}

TEST(ConfigWarnings, NameCertificatesThatCannotWork) {
  // The throw-away certificate is valid for one instant: 0001-01-01 00:00:00 UTC.
  constexpr time_t kInstant = -62135596800;
  auto a = MakeThrowAwayCertificate();
  ASSERT_TRUE(a.ok());
  Files files;
  const std::string cert = files.Write("c.crt", a->cert_pem);
  const std::string key_as_ca = files.Write("ca.crt", a->key_pem);
  const std::string ca = files.Write("good-ca.crt", a->cert_pem);
  auto config = ServerTLSConfig(ca, cert, files.Write("c.key", a->key_pem));
  ASSERT_TRUE(config.ok()) << config.error().text();
  struct Row {
    time_t now;
    const char* message;
  };
  const Row rows[] = {
      {kInstant - 1, "Server certificate is not valid yet"},
      {kInstant, "Server certificate expires within 14 days"},
      {kInstant + 1, "Server certificate has expired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto warnings = ConfigWarnings(**config, ca, cert, row.now);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].file, cert);
    EXPECT_EQ(warnings[0].message, row.message);
    EXPECT_EQ(warnings[0].detail, "0001-01-01 00:00:00 UTC");
  }
  auto warnings = ConfigWarnings(**config, key_as_ca, cert, kInstant);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1].file, key_as_ca);
  EXPECT_EQ(warnings[1].message, "CA file holds no certificate");
}

}  // namespace
}  // namespace vorrel::tls
