#include "access/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/util/test_util.h"

namespace vorrel::access {
namespace {

constexpr char kFingerprint[] = "3f1a0c9e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468";

constexpr char kPolicy[] = R"(# A fleet's policy
[[allow]]
identities = ["cn:ops-*"]
methods = ["*"]

[[allow]]
identities = ["cn:monitor"]
methods = ["ServiceStatus", "Info", "RunCommand", "Exec"]
programs = ["/usr/bin/uptime", "/usr/bin/df", "/opt/checks/*"]

[[allow]]
identities = ["san:*.deploy.example.net"]
methods = ["Service*"]
services = ["nginx", "app-*.service"]

[[allow]]
identities = ["sha256:3F:1A:0C:9E:5B:7D:24:68:AC:E0:13:57:9B:DF:24:68:AC:E0:13:57:9B:DF:24:68:AC:E0:13:57:9B:DF:24:68"]
methods = ["PutFile", "GetFile"]
paths = ["/srv/www/*"]

[[allow]]
identities = ["*"]
methods = ["CPUusage"]
)";

Identity cn(std::string name) { return Identity{std::move(name), std::string(64, '0'), {}}; }

TEST(Policy, DecidesCalls) {
  auto policy = Policy::Parse(kPolicy, "policy.toml");
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  const Identity ops = cn("ops-alice");
  const Identity monitor = cn("monitor");
  const Identity monitor2 = cn("monitor2");
  const Identity deployer{"robot", std::string(64, '1'), {"10.0.0.7", "ci.deploy.example.net"}};
  const Identity pinned{"", kFingerprint, {}};
  const Identity nobody = cn("mallory");
  struct Row {
    const char* name;
    const Identity* identity;
    const char* method;
    const char* subject;
    const char* denial;  // null: allowed
  };
  const Row rows[] = {
      {"cn glob, any method", &ops, "ServiceStop", "sshd", nullptr},
      {"cn glob, any program", &ops, "RunCommand", "/bin/rm", nullptr},
      {"cn glob is anchored", &nobody, "RunCommand", "/bin/true",
       "permission denied: RunCommand: method not allowed for cn:mallory"},
      {"exact cn, listed program", &monitor, "RunCommand", "/usr/bin/uptime", nullptr},
      {"exact cn, program glob", &monitor, "Exec", "/opt/checks/disk", nullptr},
      {"program glob stays in its folder", &monitor, "Exec", "/opt/checks/sub/disk",
       "permission denied: Exec: program \"/opt/checks/sub/disk\" is not among the programs "
       "allowed to cn:monitor"},
      {"program glob skips dot files", &monitor, "Exec", "/opt/checks/.hidden",
       "permission denied: Exec: program \"/opt/checks/.hidden\" is not among the programs "
       "allowed to cn:monitor"},
      {"dot-dot cannot walk around a list", &monitor, "RunCommand", "/usr/bin/../bin/df",
       "permission denied: RunCommand: program \"/usr/bin/../bin/df\" is not among the "
       "programs allowed to cn:monitor"},
      {"unlisted program", &monitor, "RunCommand", "/bin/sh",
       "permission denied: RunCommand: program \"/bin/sh\" is not among the programs allowed "
       "to cn:monitor"},
      {"programs do not limit other methods", &monitor, "ServiceStatus", "sshd", nullptr},
      {"method without a subject", &monitor, "Info", "", nullptr},
      {"method not listed", &monitor, "ServiceRestart", "sshd",
       "permission denied: ServiceRestart: method not allowed for cn:monitor"},
      {"exact cn is not a prefix", &monitor2, "Info", "",
       "permission denied: Info: method not allowed for cn:monitor2"},
      {"san glob, method glob, unit", &deployer, "ServiceRestart", "nginx", nullptr},
      {"unit glob with .service", &deployer, "ServiceStart", "app-web", nullptr},
      {"unit not listed", &deployer, "ServiceStop", "sshd",
       "permission denied: ServiceStop: unit \"sshd\" is not among the services allowed to "
       "cn:robot"},
      {"method glob does not match", &deployer, "RunCommand", "/bin/true",
       "permission denied: RunCommand: method not allowed for cn:robot"},
      {"fingerprint, path glob", &pinned, "PutFile", "/srv/www/index.html", nullptr},
      {"path outside the glob", &pinned, "GetFile", "/etc/shadow",
       "permission denied: GetFile: path \"/etc/shadow\" is not among the paths allowed to "
       "sha256:3f1a0c9e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468"},
      {"relative path", &pinned, "GetFile", "srv/www/x",
       "permission denied: GetFile: path \"srv/www/x\" is not among the paths allowed to "
       "sha256:3f1a0c9e5b7d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468"},
      {"star identity matches everybody", &nobody, "CPUusage", "", nullptr},
      {"insecure: star matches", nullptr, "CPUusage", "", nullptr},
      {"insecure: nothing else does", nullptr, "RunCommand", "/usr/bin/uptime",
       "permission denied: RunCommand: method not allowed for a caller without a certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Status st = (*policy)->Decide(row.identity, row.method, row.subject);
    if (row.denial == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.denial);
      EXPECT_EQ(st.error().Code(), kPermissionDeniedCode);
    }
  }
}

TEST(Policy, NoRuleForTheIdentity) {
  auto policy =
      Policy::Parse("[[allow]]\nidentities = [\"cn:ops-*\"]\nmethods = [\"*\"]\n", "p.toml");
  ASSERT_TRUE(policy.ok());
  Identity id = cn("mallory");
  Status st = (*policy)->Decide(&id, "Info", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "permission denied: Info: no allow rule for cn:mallory");
}

TEST(Policy, EmptyPolicyDeniesEverything) {
  auto policy = Policy::Parse("# nobody\n", "p.toml");
  ASSERT_TRUE(policy.ok());
  Identity id = cn("ops-alice");
  Status st = (*policy)->Decide(&id, "CPUusage", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "permission denied: CPUusage: no allow rule for cn:ops-alice");
}

TEST(Policy, ErrorsNameFileAndLine) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"[[allow]]\nidentities = [\"*\"]\nmethods = [\"*\"]\nprogram = [\"/bin/ls\"]\n",
       "p.toml:4: unknown field \"program\" in [[allow]]"},
      {"\n[[deny]]\nidentities = [\"*\"]\n", "p.toml:2: unknown field \"deny\""},
      {"[[allow]]\nidentities = \"cn:x\"\nmethods = [\"*\"]\n",
       "p.toml:2: identities must be a list of texts"},
      {"[[allow]]\nidentities = [\"*\"]\nmethods = [\"*\", 3]\n",
       "p.toml:3: methods must be a list of texts"},
      {"[[allow]]\nidentities = [\"*\",\n  \"user:bob\"]\nmethods = [\"*\"]\n",
       "p.toml:3: identity \"user:bob\" is none of \"*\", cn:GLOB, san:GLOB, sha256:HEX"},
      {"[[allow]]\nidentities = [\"sha256:abcd\"]\nmethods = [\"*\"]\n",
       "p.toml:2: identity \"sha256:abcd\": sha256: needs 64 hex digits"},
      {"[[allow]]\nidentities = [\"*\"]\nmethods = [\"*\"]\nprograms = [\"uptime\"]\n",
       "p.toml:4: programs entry \"uptime\" is not an absolute path"},
      {"\n\n[[allow]]\nmethods = [\"*\"]\n",
       "p.toml:3: [[allow]] needs a non-empty identities list"},
      {"[[allow]]\nidentities = [\"*\"]\nmethods = []\n",
       "p.toml:1: [[allow]] needs a non-empty methods list"},
      {"allow = 1\n", "p.toml:1: allow must be written as [[allow]] tables"},
      {"[[allow]]\nidentities = [\"*\"\n",
       "p.toml:2: Error while parsing array: encountered end-of-file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto policy = Policy::Parse(row.text, "p.toml");
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.error().text(), row.error);
  }
}

TEST(Policy, LoadReadsAFileAndNamesIt) {
  testing::TempDir dir;
  std::string path = dir.WriteFile("policy.toml", kPolicy);
  auto policy = Policy::Load(path);
  ASSERT_TRUE(policy.ok()) << policy.error().text();
  EXPECT_EQ((*policy)->rule_count(), 5u);

  std::string bad = dir.WriteFile("bad.toml", "[[allow]]\nwho = 1\n");
  auto broken = Policy::Load(bad);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(), bad + ":2: unknown field \"who\" in [[allow]]");

  auto missing = Policy::Load(dir.Path("none.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "open " + dir.Path("none.toml") + ": no such file or directory");
}

}  // namespace
}  // namespace vorrel::access
