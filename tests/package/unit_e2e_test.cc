// The packaged unit under a real systemd user manager: a copy of the unit and of the
// configuration file with their paths moved into a temporary folder, the built daemon in
// place of /usr/bin/vorrel. Everything else in the unit (Type, Restart, RestartSec,
// KillMode, LimitNOFILE, the start condition) is as shipped.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pki/pki.h"
#include "tests/service/manager_fixture.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Unit : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    // The shipped files with /etc/vorrel and /usr/bin/vorrel moved.
    const std::string etc = tmp_.Path("etc");
    ::mkdir(etc.c_str(), 0755);
    ::mkdir((etc + "/tls").c_str(), 0700);
    std::string config = slurp(std::string(VORREL_SOURCE_DIR) + "/packaging/config.toml");
    ASSERT_NE(config.find("port = 1337\n"), std::string::npos);
    ASSERT_NE(config.find("address = \"0.0.0.0\"\n"), std::string::npos);
    config = replaceAll(config, "/etc/vorrel", etc);
    config = replaceAll(config, "port = 1337\n", "port = " + std::to_string(port_) + "\n");
    config = replaceAll(config, "address = \"0.0.0.0\"\n", "address = \"127.0.0.1\"\n");
    tmp_.WriteFile("etc/config.toml", config);
    std::string unit = slurp(std::string(VORREL_SOURCE_DIR) + "/packaging/vorrel.service");
    ASSERT_NE(unit.find("ExecStart=/usr/bin/vorrel "), std::string::npos);
    unit = replaceAll(unit, "/etc/vorrel", etc);
    // A user manager's counterpart of multi-user.target.
    unit = replaceAll(unit, "WantedBy=multi-user.target", "WantedBy=default.target");
    unit = replaceAll(unit, "ExecStart=/usr/bin/vorrel ", "ExecStart=" + VorrelBinary() + " ");
    auto fixture = ManagerFixture::Start({{"vorrel.service", unit}});
    ASSERT_TRUE(fixture.ok()) << fixture.error().text();
    manager_ = std::move(*fixture);
    // As the package's postinst does: enable, then reload.
    auto [status, text] = systemctl({"enable", "vorrel.service"});
    ASSERT_EQ(status, 0) << text;
    ASSERT_EQ(systemctl({"daemon-reload"}).first, 0);
  }

  void TearDown() override {
    if (manager_) systemctl({"stop", "vorrel.service"});
  }

  // systemctl --user against the fixture's manager; returns its exit status and output.
  std::pair<int, std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"systemctl", "--user", "--no-pager"});
    RunOptions o(args);
    o.env = EnvironWithout({"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS"});
    // Where the fixture's manager listens and finds its units (enable looks there itself).
    o.env->push_back("XDG_RUNTIME_DIR=" + manager_->dir() + "/run");
    o.env->push_back("XDG_CONFIG_HOME=" + manager_->dir() + "/cfg");
    o.timeout = 30s;
    auto r = RunProgram(o);
    if (!r.ok()) return {-1, r.error().text()};
    return {r->status.exited ? r->status.code : -1, r->out + r->err};
  }

  std::string property(const std::string& name) {
    auto [status, text] = systemctl({"show", "-p", name, "--value", "vorrel.service"});
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::string journal() { return systemctl({"status", "vorrel.service"}).second; }

  // One CPUusage call with the client certificate: the daemon answers Unimplemented.
  bool serves() {
    tls::testing::ClientOptions options;
    options.cert_file = tmp_.Path("ca/client.crt");
    options.key_file = tmp_.Path("ca/client.key");
    options.timeout = 5000ms;
    auto client = tls::testing::TlsClient::Connect(port_, options);
    if (!client.ok()) return false;
    auto reply = CallUnary(**client, 1, "/vorrel.Vorrel/CPUusage", "");
    return reply.ok() && !reply->ok && reply->code == 12 && reply->error == "Unimplemented";
  }

  void makeCertificates() {
    std::ostringstream out, err;
    const std::string ca = tmp_.Path("ca");
    ASSERT_EQ(pki::Main({"init", ca}, out, err), 0) << err.str();
    ASSERT_EQ(pki::Main({"server", ca, "vorrel", "--san", "localhost", "127.0.0.1"}, out, err), 0)
        << err.str();
    ASSERT_EQ(pki::Main({"client", ca, "client"}, out, err), 0) << err.str();
    for (const char* f : {"ca.crt", "vorrel.crt", "vorrel.key"}) {
      ASSERT_EQ(
          std::system(("cp '" + ca + "/" + f + "' '" + tmp_.Path("etc/tls/") + f + "'").c_str()),
          0);
    }
  }

  TempDir tmp_;
  int port_ = 0;
  std::unique_ptr<ManagerFixture> manager_;
};

TEST_F(Unit, SkipsWithoutKeyServesAndComesBackAfterTheDaemonIsKilled) {
  // No key yet: the start is skipped, not failed, and nothing restarts it.
  auto [start_status, start_text] = systemctl({"start", "vorrel.service"});
  EXPECT_EQ(start_status, 0) << start_text;
  EXPECT_EQ(property("ConditionResult"), "no");
  EXPECT_EQ(property("ActiveState"), "inactive");
  // Enabled, as the package's postinst leaves it, the unit stays loaded, and status says why
  // it is not running.
  EXPECT_NE(
      journal().find("ConditionPathExists=" + tmp_.Path("etc/tls/vorrel.key") + " was not met"),
      std::string::npos)
      << journal();

  makeCertificates();
  auto [status, text] = systemctl({"start", "vorrel.service"});
  ASSERT_EQ(status, 0) << text;
  ASSERT_TRUE(WaitFor([&] { return serves(); }, 20s)) << journal();
  EXPECT_EQ(property("ActiveState"), "active");
  EXPECT_EQ(property("LimitNOFILE"), "524288");
  const pid_t first = std::atoi(property("MainPID").c_str());
  ASSERT_GT(first, 1);

  // Killed from outside: back after RestartSec, as a new process, and serving.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        second = std::atoi(property("MainPID").c_str());
        return second > 1 && second != first && property("ActiveState") == "active";
      },
      30s))
      << journal();
  EXPECT_TRUE(WaitFor([&] { return serves(); }, 20s)) << journal();
  EXPECT_EQ(property("NRestarts"), "1");
}

// A daemon that cannot start (here: its CA file is missing) logs one error and exits with
// status 0; the unit still restarts it, and once the file is there it serves.
TEST_F(Unit, FailedStartsExitZeroAndAreRetried) {
  makeCertificates();
  ASSERT_EQ(::unlink(tmp_.Path("etc/tls/ca.crt").c_str()), 0);
  ASSERT_EQ(systemctl({"start", "vorrel.service"}).first, 0);
  ASSERT_TRUE(WaitFor([&] { return property("NRestarts") == "1"; }, 30s)) << journal();
  EXPECT_EQ(property("Result"), "success");
  EXPECT_EQ(property("ExecMainStatus"), "0");
  ASSERT_EQ(
      std::system(
          ("cp '" + tmp_.Path("ca/ca.crt") + "' '" + tmp_.Path("etc/tls/ca.crt") + "'").c_str()),
      0);
  EXPECT_TRUE(WaitFor([&] { return serves(); }, 30s)) << journal();
}

TEST_F(Unit, ProgramsStartedThroughTheDaemonOutliveItsRestart) {
  makeCertificates();
  ASSERT_EQ(systemctl({"start", "vorrel.service"}).first, 0);
  ASSERT_TRUE(WaitFor([&] { return serves(); }, 20s)) << journal();

  // A program that leaves a child behind: the child's pid comes back as the output.
  tls::testing::ClientOptions options;
  options.cert_file = tmp_.Path("ca/client.crt");
  options.key_file = tmp_.Path("ca/client.key");
  auto client = tls::testing::TlsClient::Connect(port_, options);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::string request =
      LengthDelimited(0x0a, "sh") + LengthDelimited(0x12, "-c") +
      LengthDelimited(0x12, "sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
  auto reply = CallUnary(**client, 1, "/vorrel.Vorrel/RunCommand", request);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_TRUE(reply->ok) << reply->error;
  // CommandResponse: field 2 (tag 0x12) holds the output; the pid is its digits.
  size_t tag = reply->record.find('\x12');
  ASSERT_NE(tag, std::string::npos);
  const pid_t child = std::atoi(reply->record.substr(tag + 2).c_str());
  ASSERT_GT(child, 1);
  client->reset();

  const pid_t daemon = std::atoi(property("MainPID").c_str());
  ASSERT_EQ(systemctl({"restart", "vorrel.service"}).first, 0);
  EXPECT_NE(std::atoi(property("MainPID").c_str()), daemon);
  EXPECT_TRUE(WaitFor([&] { return serves(); }, 20s)) << journal();
  EXPECT_EQ(::kill(child, 0), 0) << "the program ended with the daemon";
  // Stopping the unit ends the daemon only, too.
  ASSERT_EQ(systemctl({"stop", "vorrel.service"}).first, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "the program ended with the daemon";
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace vorrel::testing
