#include "pki/pki.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace vorrel::pki {
namespace {

using vorrel::testing::RunProgram;
using vorrel::testing::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome pki(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

// Runs the openssl command; returns its exit status and output.
std::pair<int, std::string> openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = RunProgram(args);
  if (!r.ok()) return {-1, r.error().text()};
  return {r->status.exited ? r->status.code : -1, r->out + r->err};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct KeyRow {
  const char* flag;
  const char* openssl_name;  // as `openssl x509 -text` names the public key
};
const KeyRow kKeyRows[] = {
    {"ecdsa-p256", "id-ecPublicKey"},
    {"ed25519", "ED25519"},
    {"rsa3072", "rsaEncryption"},
};

TEST(Pki, MakesCertificatesThatOpensslVerifiesWithHostNames) {
  for (const KeyRow& row : kKeyRows) {
    SCOPED_TRACE(row.flag);
    TempDir tmp;
    const std::string dir = tmp.Path("pki");
    ASSERT_EQ(pki({"init", dir, "--key-type", row.flag}).status, 0);
    Outcome server = pki({"server", dir, "vorrel", "--key-type", row.flag, "--san", "localhost",
                          "agent1.example.net", "--san", "127.0.0.1", "::1"});
    ASSERT_EQ(server.status, 0) << server.err;
    EXPECT_NE(server.out.find("made " + dir + "/vorrel.crt"), std::string::npos) << server.out;
    ASSERT_EQ(pki({"client", dir, "alice", "--key-type", row.flag}).status, 0);

    EXPECT_EQ(modeOf(dir), 0700u);
    for (const char* key : {"ca.key", "vorrel.key", "alice.key"}) {
      EXPECT_EQ(modeOf(dir + "/" + key), 0600u) << key;
      EXPECT_EQ(slurp(dir + "/" + key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << key;
    }
    EXPECT_EQ(modeOf(dir + "/vorrel.crt"), 0644u);

    const std::string ca = dir + "/ca.crt";
    const std::string crt = dir + "/vorrel.crt";
    const std::vector<std::vector<std::string>> good = {
        {"-purpose", "sslserver", "-verify_hostname", "localhost", crt},
        {"-purpose", "sslserver", "-verify_hostname", "agent1.example.net", crt},
        {"-purpose", "sslserver", "-verify_ip", "127.0.0.1", crt},
        {"-purpose", "sslserver", "-verify_ip", "::1", crt},
        {"-purpose", "sslclient", dir + "/alice.crt"},
    };
    for (auto args : good) {
      args.insert(args.begin(), {"verify", "-x509_strict", "-CAfile", ca});
      auto [status, text] = openssl(args);
      EXPECT_EQ(status, 0) << text;
    }
    const std::vector<std::vector<std::string>> bad = {
        {"-purpose", "sslserver", "-verify_hostname", "other.example.net", crt},
        {"-purpose", "sslserver", "-verify_ip", "10.0.0.7", crt},
        {"-purpose", "sslclient", crt},
        {"-purpose", "sslserver", dir + "/alice.crt"},
    };
    for (auto args : bad) {
      args.insert(args.begin(), {"verify", "-CAfile", ca});
      auto [status, text] = openssl(args);
      EXPECT_NE(status, 0) << args.back() << " " << text;
    }
    auto [status, text] = openssl({"x509", "-noout", "-text", "-in", crt});
    EXPECT_NE(text.find(row.openssl_name), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    auto [ca_status, ca_text] = openssl({"x509", "-noout", "-text", "-in", ca});
    EXPECT_NE(ca_text.find("CA:TRUE"), std::string::npos) << ca_text;
    EXPECT_NE(ca_text.find("Certificate Sign"), std::string::npos) << ca_text;
  }
}

TEST(Pki, LifetimesAreTenYearsForTheCaAnd825DaysForOthers) {
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  ASSERT_EQ(pki({"init", dir}).status, 0);
  ASSERT_EQ(pki({"client", dir, "c"}).status, 0);
  // `openssl x509 -checkend N` exits 0 when the certificate is still valid N seconds from now.
  auto valid_in = [&](const std::string& file, long days) {
    return openssl({"x509", "-noout", "-checkend", std::to_string(days * 86400L), "-in", file})
               .first == 0;
  };
  EXPECT_TRUE(valid_in(dir + "/ca.crt", kCaDays - 1));
  EXPECT_FALSE(valid_in(dir + "/ca.crt", kCaDays));
  EXPECT_TRUE(valid_in(dir + "/c.crt", kLeafDays - 1));
  EXPECT_FALSE(valid_in(dir + "/c.crt", kLeafDays));
}

TEST(Pki, NeverOverwritesOrFollowsLinks) {
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  ASSERT_EQ(pki({"init", dir}).status, 0);
  const std::string ca_before = slurp(dir + "/ca.crt");
  Outcome again = pki({"init", dir});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(slurp(dir + "/ca.crt"), ca_before);

  // Half a pair present: nothing is made, the present half is kept.
  tmp.WriteFile("pki/half.key", "mine\n");
  EXPECT_EQ(pki({"client", dir, "half"}).status, 1);
  EXPECT_EQ(slurp(dir + "/half.key"), "mine\n");
  EXPECT_EQ(modeOf(dir + "/half.crt"), 0u);

  // A link where the certificate would go: refused, its target untouched.
  const std::string target = tmp.WriteFile("target", "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/linked.crt").c_str()), 0);
  EXPECT_EQ(pki({"server", dir, "linked", "--san", "localhost"}).status, 1);
  EXPECT_EQ(slurp(target), "keep\n");
  EXPECT_EQ(modeOf(dir + "/linked.key"), 0u);
}

TEST(Pki, KeysAreNeverWiderThan0600WhateverTheUmask) {
  TempDir tmp;
  mode_t old = ::umask(0);
  Outcome init = pki({"init", tmp.Path("pki")});
  Outcome client = pki({"client", tmp.Path("pki"), "c"});
  ::umask(old);
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(modeOf(tmp.Path("pki/ca.key")), 0600u);
  EXPECT_EQ(modeOf(tmp.Path("pki/c.key")), 0600u);
  EXPECT_EQ(modeOf(tmp.Path("pki")), 0700u);
}

TEST(Pki, RejectsBadWords) {
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  ASSERT_EQ(pki({"init", dir}).status, 0);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {"nothing", {}, 64, "missing subcommand"},
      {"unknown verb", {"renew", dir}, 64, "unknown subcommand"},
      {"init without dir", {"init"}, 64, "takes DIR"},
      {"client without name", {"client", dir}, 64, "takes DIR NAME"},
      {"unknown option", {"client", dir, "x", "--days", "3"}, 64, "unknown option --days"},
      {"option without value", {"client", dir, "x", "--key-type"}, 64, "needs a value"},
      {"unknown key type", {"client", dir, "x", "--key-type", "dsa"}, 64, "unknown key type"},
      {"san for a client", {"client", dir, "x", "--san", "h"}, 64, "unknown option --san"},
      {"check without files", {"check", "--ca", "x"}, 64, "at least one FILE"},
      {"bad warn days", {"check", "--warn-days", "10d", "f"}, 64, "--warn-days"},
      {"server without san", {"server", dir, "s"}, 64, "at least one --san"},
      {"bad san", {"server", dir, "s", "--san", "a b"}, 1, "invalid --san"},
      {"empty label", {"server", dir, "s", "--san", "a..b"}, 1, "invalid --san"},
      {"path in name", {"client", dir, "../x"}, 1, "invalid name"},
      {"slash in name", {"client", dir, "a/b"}, 1, "invalid name"},
      {"ca name", {"client", dir, "ca"}, 1, "belongs to the CA"},
      {"no CA", {"client", tmp.Path("empty"), "x"}, 1, "no CA in"},
      {"missing file", {"check", tmp.Path("none.crt")}, 1, "no such file or directory"},
      {"not a certificate", {"check", dir + "/ca.key"}, 1, "no certificate found"},
  };
  ::mkdir(tmp.Path("empty").c_str(), 0700);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = pki(row.args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
  }
  // Nothing of the refused commands was left behind.
  for (const char* f : {"x.key", "x.crt", "s.key", "s.crt"}) {
    EXPECT_EQ(modeOf(dir + "/" + f), 0u) << f;
  }
  Outcome help = pki({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("vorrelctl pki init DIR"), std::string::npos);
}

TEST(Pki, CheckReportsAndFindsProblems) {
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  const std::string other = tmp.Path("other");
  ASSERT_EQ(pki({"init", dir}).status, 0);
  ASSERT_EQ(pki({"init", other}).status, 0);
  ASSERT_EQ(pki({"server", dir, "vorrel", "--san", "localhost", "10.0.0.7"}).status, 0);
  ASSERT_EQ(pki({"client", other, "stranger"}).status, 0);

  IssueOptions expired;
  expired.not_before = 1577836800;  // 2020-01-01
  expired.days = 1;
  ASSERT_TRUE(IssueClient(dir, "expired", expired).ok());
  IssueOptions short_lived;
  short_lived.days = 10;
  ASSERT_TRUE(IssueClient(dir, "short", short_lived).ok());
  IssueOptions future;
  future.not_before = std::time(nullptr) + 86400 * 3;
  ASSERT_TRUE(IssueClient(dir, "future", future).ok());

  ASSERT_EQ(pki({"init", tmp.Path("named"), "--name", "fleet 7 CA"}).status, 0);
  EXPECT_NE(pki({"check", tmp.Path("named/ca.crt")}).out.find("subject:  CN=fleet 7 CA"),
            std::string::npos);

  Outcome ok = pki({"check", "--ca", dir + "/ca.crt", dir + "/vorrel.crt", dir + "/ca.crt"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  for (const char* text :
       {"subject:  CN=vorrel", "issuer:   CN=vorrel CA", "SANs:     DNS:localhost, IP:10.0.0.7",
        "usages:   digitalSignature, serverAuth", "key:      ECDSA P-256", "days left)",
        "chain:    verifies against", "usages:   CA, keyCertSign, cRLSign", "result:   ok"}) {
    EXPECT_NE(ok.out.find(text), std::string::npos) << text << "\n" << ok.out;
  }

  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* problem;
  };
  const Row rows[] = {
      {"expired", {"check", dir + "/expired.crt"}, "problem:  expired 2020-01-02 00:00:00 UTC"},
      {"wrong CA",
       {"check", "--ca", dir + "/ca.crt", other + "/stranger.crt"},
       "problem:  does not chain to"},
      {"expires soon", {"check", dir + "/short.crt"}, "(within --warn-days 30)"},
      {"not yet valid", {"check", dir + "/future.crt"}, "problem:  not valid before"},
      {"warn days raised",
       {"check", "--warn-days", "900", dir + "/vorrel.crt"},
       "(within --warn-days 900)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = pki(row.args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(row.problem), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result:   FAILED"), std::string::npos) << r.out;
  }
  // One bad file among good ones fails the whole check, and every file is reported.
  Outcome mixed = pki({"check", dir + "/vorrel.crt", dir + "/expired.crt", dir + "/ca.crt"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.out.find(dir + "/ca.crt:"), std::string::npos);
  // A shorter warning window lets the short-lived one pass.
  EXPECT_EQ(pki({"check", "--warn-days=5", dir + "/short.crt"}).status, 0);
}

TEST(Pki, RevokesIntoTheIndexAndMakesCrlsThatOpensslVerifies) {
  TempDir tmp;
  const std::string dir = tmp.Path("pki");
  const std::string other = tmp.Path("other");
  ASSERT_EQ(pki({"init", dir}).status, 0);
  ASSERT_EQ(pki({"init", other}).status, 0);
  for (const char* name : {"alice", "bob", "carol"}) ASSERT_EQ(pki({"client", dir, name}).status, 0);
  ASSERT_EQ(pki({"client", other, "stranger"}).status, 0);
  auto serialOf = [](const std::string& cert) {
    auto [status, out] = openssl({"x509", "-noout", "-serial", "-in", cert});
    return out.substr(out.find('=') + 1, 32);
  };
  // Issuing keeps the database in the index form, one valid entry a certificate.
  const std::string index = slurp(dir + "/index.txt");
  EXPECT_NE(index.find("V\t"), std::string::npos) << index;
  EXPECT_NE(index.find("\t\t" + serialOf(dir + "/bob.crt") + "\tunknown\t/CN=bob\n"),
            std::string::npos)
      << index;

  // By name, and by file for one issued before the database existed.
  Outcome by_name = pki({"revoke", dir, "alice"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_NE(by_name.out.find("serial " + serialOf(dir + "/alice.crt")), std::string::npos);
  ASSERT_EQ(::unlink((dir + "/index.txt").c_str()), 0);
  ASSERT_EQ(pki({"revoke", dir, "alice"}).status, 0);
  Outcome by_file = pki({"revoke", dir, dir + "/bob.crt"});
  EXPECT_EQ(by_file.status, 0) << by_file.err;

  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } refusals[] = {
      {"again", {"revoke", dir, "bob"}, "is already revoked, since "},
      {"another CA's", {"revoke", dir, other + "/stranger.crt"}, "was not issued by"},
      {"the CA's own", {"revoke", dir, dir + "/ca.crt"}, "is the CA's own certificate"},
      {"no such name", {"revoke", dir, "dave"}, "dave.crt"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    Outcome r = pki(row.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
  }

  Outcome crl = pki({"crl", dir});
  ASSERT_EQ(crl.status, 0) << crl.err;
  EXPECT_NE(crl.out.find("(2 revoked, next update "), std::string::npos) << crl.out;
  auto [verify_status, text] = openssl({"crl", "-noout", "-text", "-CAfile", dir + "/ca.crt",
                                        "-in", dir + "/crl.pem"});
  EXPECT_EQ(verify_status, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: " + serialOf(dir + "/alice.crt")), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: " + serialOf(dir + "/bob.crt")), std::string::npos) << text;
  EXPECT_EQ(text.find("Serial Number: " + serialOf(dir + "/carol.crt")), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 CRL Number: \n                1\n"), std::string::npos) << text;
  // Each CRL takes the next number; the file is replaced, never left half written.
  ASSERT_EQ(pki({"crl", dir}).status, 0);
  EXPECT_NE(openssl({"crl", "-noout", "-text", "-in", dir + "/crl.pem"})
                .second.find("X509v3 CRL Number: \n                2\n"),
            std::string::npos);
  EXPECT_EQ(modeOf(dir + "/crl.pem"), 0644u);

  // A fresh CRL passes the check; near or past its next update, or by another CA, it does not.
  Outcome fresh = pki({"check", "--ca", dir + "/ca.crt", dir + "/crl.pem"});
  EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("next:     "), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find(serialOf(dir + "/alice.crt")), std::string::npos) << fresh.out;
  const std::time_t now = std::time(nullptr);
  struct Late {
    const char* name;
    std::time_t at;
    std::string ca;
    const char* problem;
  } lates[] = {
      {"near", now + 25 * 86400 + 43200, "", "next update in 4 days"},
      {"past", now + 31 * 86400, "", "next update passed"},
      {"other CA", now, other + "/ca.crt", "not signed by a CA of"},
  };
  for (const Late& row : lates) {
    SCOPED_TRACE(row.name);
    CheckOptions options;
    options.now = row.at;
    options.ca_file = row.ca;
    std::ostringstream out;
    Result<bool> passed = Check(dir + "/crl.pem", options, out);
    ASSERT_TRUE(passed.ok()) << passed.error().text();
    EXPECT_FALSE(*passed) << out.str();
    EXPECT_NE(out.str().find(row.problem), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace vorrel::pki
