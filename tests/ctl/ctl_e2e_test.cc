// vorrelctl as an operator runs it, against a fleet of real daemons on loopback with mutual
// TLS: every verb on the whole fleet with each host's output checked (the daemons' pids, which
// `echo $PPID` prints), the failure classes (unreachable, refused both ways, timeout), the
// remote timeout, batches with a failure threshold, the output modes and the exit statuses,
// Ctrl-C, and copy and fetch with real files (the daemons share this host's filesystem).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/ctl/fleet.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFleetSize = 50;

// Pids of the processes whose whole command line is `argv`.
std::vector<pid_t> pidsRunning(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string cmd = ReadProcFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd == want) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

std::vector<nlohmann::json> jsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_FALSE(out.back().is_discarded()) << line;
  }
  return out;
}

// A duration for `sleep` that no other run of this test on the host uses, so that its process
// can be told apart in /proc: SECONDS.<this pid>.
std::string sleepMarker(int seconds) {
  return std::to_string(seconds) + "." + std::to_string(::getpid());
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class CtlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    auto pki = FleetPki::Make();
    if (!pki.ok()) {
      setup_error_ = new std::string(pki.error().text());
      return;
    }
    pki_ = pki->release();
    auto fleet = Fleet::Start(kFleetSize, daemonOptions("ca.crt", "vorrel.crt", "vorrel.key"));
    if (!fleet.ok()) {
      setup_error_ = new std::string(fleet.error().text());
      return;
    }
    fleet_ = fleet->release();
    home_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete fleet_;
    fleet_ = nullptr;
    delete pki_;
    pki_ = nullptr;
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    if (setup_error_ != nullptr) GTEST_SKIP() << "fleet: " << *setup_error_;
  }

  static FleetOptions daemonOptions(const std::string& ca, const std::string& cert,
                                    const std::string& key) {
    FleetOptions o;
    o.ca = pki_->Path(ca);
    o.cert = pki_->Path(cert);
    o.key = pki_->Path(key);
    return o;
  }

  // vorrelctl's environment: none of its settings variables, an empty config home, no colour.
  static std::vector<std::string> ctlEnv() {
    std::vector<std::string> env =
        EnvironWithout({"VORRELCTL_CA", "VORRELCTL_CERT", "VORRELCTL_KEY", "VORRELCTL_PORT",
                        "VORRELCTL_INVENTORY", "XDG_CONFIG_HOME", "NO_COLOR"});
    env.push_back("XDG_CONFIG_HOME=" + home_->path());
    env.push_back("NO_COLOR=1");
    return env;
  }

  static std::vector<std::string> tlsFlags(const std::string& prefix = "") {
    return {"--ca", pki_->Path("ca.crt"), "--cert", pki_->Path(prefix + "client.crt"), "--key",
            pki_->Path(prefix + "client.key")};
  }

  // Runs vorrelctl VERB with the TLS flags, then `args`.
  static CtlRun ctl(const std::string& verb, std::vector<std::string> args,
                    std::vector<std::string> tls = tlsFlags()) {
    std::vector<std::string> argv = {verb};
    argv.insert(argv.end(), tls.begin(), tls.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunVorrelctl(argv, ctlEnv());
  }

  // The JSON objects of the hosts, by port, and the summary.
  static std::map<int, nlohmann::json> byPort(const std::vector<nlohmann::json>& lines,
                                              nlohmann::json* summary) {
    std::map<int, nlohmann::json> out;
    for (const nlohmann::json& j : lines) {
      if (j.contains("summary")) {
        if (summary != nullptr) *summary = j["summary"];
        continue;
      }
      out[j.value("port", 0)] = j;
    }
    return out;
  }

  static FleetPki* pki_;
  static Fleet* fleet_;
  static TempDir* home_;
  static std::string* setup_error_;
};

FleetPki* CtlTest::pki_ = nullptr;
Fleet* CtlTest::fleet_ = nullptr;
TempDir* CtlTest::home_ = nullptr;
std::string* CtlTest::setup_error_ = nullptr;

TEST_F(CtlTest, RunAndShOnTheWholeFleetAnswerPerHost) {
  struct Row {
    const char* name;
    std::string verb;
    std::vector<std::string> command;
  };
  const Row rows[] = {
      {"run", "run", {"--", "sh", "-c", "echo $PPID; echo second line"}},
      {"run without --", "run", {"sh", "-c", "echo $PPID; echo second line"}},
      {"sh", "sh", {"echo $PPID; echo second line"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-H", fleet_->HostList(), "-p", "50", "--json"};
    args.insert(args.end(), row.command.begin(), row.command.end());
    CtlRun r = ctl(row.verb, args);
    EXPECT_EQ(r.code, 0) << r.err;
    nlohmann::json summary;
    auto hosts = byPort(jsonLines(r.out), &summary);
    ASSERT_EQ(hosts.size(), kFleetSize);
    for (size_t i = 0; i < fleet_->size(); ++i) {
      const nlohmann::json& j = hosts[fleet_->port(i)];
      EXPECT_EQ(j.value("host", ""), fleet_->Target(i));
      EXPECT_EQ(j.value("address", ""), "127.0.0.1");
      EXPECT_EQ(j.value("class", ""), "ok");
      EXPECT_EQ(j.value("exit_status", -1), 0);
      // Exec's output: the exact bytes, nothing trimmed.
      EXPECT_EQ(j.value("output", ""), std::to_string(fleet_->pid(i)) + "\nsecond line\n");
      EXPECT_EQ(j.value("truncated", true), false);
      EXPECT_FALSE(j.contains("signal"));
      EXPECT_FALSE(j.contains("output_b64"));
      EXPECT_EQ(j.value("error", "x"), "");
      EXPECT_GE(j.value("elapsed_ms", -1), 0);
    }
    EXPECT_EQ(summary.value("hosts", 0), 50);
    EXPECT_EQ(summary.value("ok", 0), 50);
    EXPECT_EQ(summary.value("failed", -1), 0);
    EXPECT_TRUE(summary.contains("wall_ms"));
    EXPECT_NE(r.err.find("50 hosts: 50 ok in "), std::string::npos) << r.err;
  }
}

TEST_F(CtlTest, PingReachesEveryDaemon) {
  CtlRun r = ctl("ping", {"-H", fleet_->HostList(), "-o"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (size_t i = 0; i < fleet_->size(); ++i) {
    EXPECT_NE(r.out.find(fleet_->Target(i) + ": answered in "), std::string::npos)
        << fleet_->Target(i);
  }
  EXPECT_EQ(count(r.out, "\n"), kFleetSize);
}

TEST_F(CtlTest, TargetsFromStandardInputAndTheEnvironment) {
  RunOptions o({VorrelctlBinary(), "ping", "-f", "-", "--json", "--port",
                std::to_string(fleet_->port(1))});
  o.env = ctlEnv();
  // The certificates from the environment instead of flags.
  o.env->push_back("VORRELCTL_CA=" + pki_->Path("ca.crt"));
  o.env->push_back("VORRELCTL_CERT=" + pki_->Path("client.crt"));
  o.env->push_back("VORRELCTL_KEY=" + pki_->Path("client.key"));
  o.stdin_data = "# two of the fleet\n" + fleet_->Target(0) + "\n127.0.0.1\n";
  auto r = RunProgram(o);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status.code, 0) << r->err;
  auto hosts = byPort(jsonLines(r->out), nullptr);
  ASSERT_EQ(hosts.size(), 2u) << r->out;
  EXPECT_EQ(hosts[fleet_->port(0)].value("class", ""), "ok");
  EXPECT_EQ(hosts[fleet_->port(1)].value("class", ""), "ok");
  EXPECT_EQ(hosts[fleet_->port(1)].value("host", ""), "127.0.0.1");
}

TEST_F(CtlTest, BlocksShowHostClassAndOutput) {
  CtlRun r = ctl("sh", {"-H", fleet_->Target(0) + "," + fleet_->Target(1), "echo out; exit 3"});
  EXPECT_EQ(r.code, 1);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(r.out.find("=== " + fleet_->Target(i) + " [failed] "), std::string::npos) << r.out;
  }
  // A failed program shows its output, then its exit status.
  EXPECT_EQ(count(r.out, " [failed] "), 2u) << r.out;
  EXPECT_EQ(count(r.out, "\nout\nexit status 3\n"), 2u) << r.out;
  EXPECT_NE(r.err.find("2 hosts: 2 failed in "), std::string::npos) << r.err;
}

TEST_F(CtlTest, FoldGroupsHostsWithTheSameResult) {
  std::string hosts = fleet_->HostList() + ",127.0.0.1:1";
  CtlRun r = ctl("run", {"-H", hosts, "-p", "50", "-b", "echo", "same"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(count(r.out, "=== "), 2u) << r.out;
  EXPECT_NE(r.out.find("(50 hosts) [ok]\nsame\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("=== 127.0.0.1:1 [unreachable]"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("51 hosts: 50 ok, 1 unreachable in "), std::string::npos) << r.err;
}

TEST_F(CtlTest, StoppedDaemonsAreUnreachable) {
  auto small = Fleet::Start(4, daemonOptions("ca.crt", "vorrel.crt", "vorrel.key"));
  ASSERT_TRUE(small.ok()) << small.error().text();
  Fleet& f = **small;
  ASSERT_TRUE(f.Stop(1).ok());
  ASSERT_TRUE(f.Stop(3).ok());
  CtlRun r = ctl("run", {"-H", f.HostList(), "--json", "true"});
  EXPECT_EQ(r.code, 2) << r.err;
  auto hosts = byPort(jsonLines(r.out), nullptr);
  ASSERT_EQ(hosts.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& j = hosts[f.port(i)];
    if (i == 1 || i == 3) {
      EXPECT_EQ(j.value("class", ""), "unreachable");
      EXPECT_EQ(j.value("error", ""), "connect to " + f.Target(i) + ": connection refused");
      EXPECT_FALSE(j.contains("exit_status"));
    } else {
      EXPECT_EQ(j.value("class", ""), "ok");
    }
  }
}

TEST_F(CtlTest, RefusedHandshakesSayWhichSideAndWhy) {
  // A daemon whose certificate comes from another CA: we do not accept it.
  auto other = Fleet::Start(1, daemonOptions("other/ca.crt", "other/vorrel.crt", "other/vorrel.key"));
  ASSERT_TRUE(other.ok()) << other.error().text();
  CtlRun theirs = ctl("ping", {"-H", (*other)->Target(0), "--json"});
  EXPECT_EQ(theirs.code, 2);
  auto a = byPort(jsonLines(theirs.out), nullptr)[(*other)->port(0)];
  EXPECT_EQ(a.value("class", ""), "refused");
  EXPECT_EQ(a.value("error", ""),
            "the daemon's certificate does not verify for 127.0.0.1: unable to get local issuer "
            "certificate");

  // Our certificate comes from another CA: the daemon does not accept it.
  CtlRun ours = ctl("ping", {"-H", fleet_->Target(0), "--json"},
                    {"--ca", pki_->Path("ca.crt"), "--cert", pki_->Path("other/client.crt"),
                     "--key", pki_->Path("other/client.key")});
  EXPECT_EQ(ours.code, 2);
  auto b = byPort(jsonLines(ours.out), nullptr)[fleet_->port(0)];
  EXPECT_EQ(b.value("class", ""), "refused");
  EXPECT_EQ(b.value("error", "").rfind("the daemon does not accept our certificate (alert: ", 0), 0u)
      << b.value("error", "");

  // No certificate at all, against a daemon that requires one.
  CtlRun none = ctl("ping", {"-H", fleet_->Target(0), "--json", "--insecure"}, {});
  EXPECT_EQ(none.code, 2);
  auto c = byPort(jsonLines(none.out), nullptr)[fleet_->port(0)];
  EXPECT_EQ(c.value("class", ""), "refused");
  EXPECT_NE(c.value("error", "").find("the daemon requires a client certificate"), std::string::npos)
      << c.value("error", "");
  EXPECT_EQ(count(none.err, "warning: --insecure"), 1u) << none.err;

  // An address the daemon's certificate does not carry.
  FleetOptions elsewhere = daemonOptions("ca.crt", "vorrel.crt", "vorrel.key");
  elsewhere.address = "127.0.0.2";
  auto second = Fleet::Start(1, elsewhere);
  ASSERT_TRUE(second.ok()) << second.error().text();
  CtlRun name = ctl("ping", {"-H", (*second)->Target(0), "--json"});
  EXPECT_EQ(name.code, 2);
  auto d = byPort(jsonLines(name.out), nullptr)[(*second)->port(0)];
  EXPECT_EQ(d.value("class", ""), "refused");
  EXPECT_EQ(d.value("error", ""),
            "the daemon's certificate does not verify for 127.0.0.2: IP address mismatch");
}

TEST_F(CtlTest, ReachesDaemonsOnIpv6) {
  FleetOptions v6 = daemonOptions("ca.crt", "vorrel.crt", "vorrel.key");
  v6.address = "[::1]";  // the daemon joins address and port as "%s:%d"
  auto f = Fleet::Start(1, v6);
  if (!f.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << f.error().text();
  CtlRun r = ctl("sh", {"-H", (*f)->Target(0), "--json", "echo $PPID"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = byPort(jsonLines(r.out), nullptr)[(*f)->port(0)];
  EXPECT_EQ(j.value("host", ""), "[::1]:" + std::to_string((*f)->port(0)));
  EXPECT_EQ(j.value("address", ""), "::1");
  EXPECT_EQ(j.value("output", ""), std::to_string((*f)->pid(0)) + "\n");
}

// --timeout stops the program and what it started on the host; --remote-timeout is the same
// flag; --detach leaves the program running.
TEST_F(CtlTest, TimeoutStopsTheProgramOnTheHostUnlessDetached) {
  struct Row {
    const char* name;
    std::vector<std::string> flags;
    std::string error;
    bool left_running;
  };
  const Row rows[] = {
      {"--timeout", {"--timeout", "1"}, "stopped on the host after --timeout 1 s", false},
      {"--remote-timeout", {"--remote-timeout", "1s"}, "stopped on the host after --timeout 1 s", false},
      {"--detach", {"--timeout", "1", "--detach"},
       "no answer within 1 s; the program keeps running on the host (--detach)", true},
  };
  int n = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A shell with a child in the background and one in the foreground.
    const std::string a = sleepMarker(n++), b = sleepMarker(n++);
    std::vector<std::string> args = {"-H", fleet_->Target(2), "--json"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    args.push_back("sleep " + a + " & sleep " + b + "; wait");
    CtlRun r = ctl("sh", args);
    EXPECT_EQ(r.code, 2) << r.err;
    auto j = byPort(jsonLines(r.out), nullptr)[fleet_->port(2)];
    EXPECT_EQ(j.value("class", ""), "timeout");
    EXPECT_EQ(j.value("error", ""), row.error);
    EXPECT_LT(j.value("elapsed_ms", 99999), 7000);
    if (row.left_running) {
      std::vector<pid_t> left = pidsRunning({"sleep", b});
      ASSERT_EQ(left.size(), 1u);
      for (const std::string& m : {a, b}) {
        for (pid_t pid : pidsRunning({"sleep", m})) ::kill(pid, SIGKILL);
      }
      continue;
    }
    EXPECT_EQ(j.value("signal", ""), "TERM");
    // Both sleeps are gone: no process, no zombie.
    EXPECT_TRUE(WaitFor([&] { return pidsRunning({"sleep", a}).empty() && pidsRunning({"sleep", b}).empty(); },
                        Duration(10000)));
    EXPECT_TRUE(WaitFor([&] { return ChildrenOf(fleet_->pid(2)).empty(); }, Duration(10000)));
  }
}

TEST_F(CtlTest, MaxFailStopsNewBatchesAndSkipsTheRest) {
  // Three dead ports first, then seven daemons, in batches of two.
  std::string hosts = "127.0.0.1:1,127.0.0.1:2,127.0.0.1:3";
  for (size_t i = 0; i < 7; ++i) hosts += "," + fleet_->Target(i);
  struct Row {
    std::string max_fail;
    size_t unreachable;
    size_t ok;
    size_t skipped;
  };
  const Row rows[] = {
      {"1", 2, 0, 8},    // batch 1 has 2 not ok > 1
      {"2", 3, 1, 6},    // batch 1: 2 (not > 2); batch 2: 3 > 2
      {"30%", 3, 7, 0},  // 3 never exceeds 3
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("max-fail " + row.max_fail);
    CtlRun r = ctl("ping", {"-H", hosts, "--batch", "2", "--max-fail", row.max_fail, "--json"});
    EXPECT_EQ(r.code, 2) << r.err;
    nlohmann::json summary;
    auto lines = jsonLines(r.out);
    byPort(lines, &summary);
    EXPECT_EQ(summary.value("unreachable", 0), static_cast<int>(row.unreachable));
    EXPECT_EQ(summary.value("ok", 0), static_cast<int>(row.ok));
    EXPECT_EQ(summary.value("skipped", 0), static_cast<int>(row.skipped));
    // The skipped are the last hosts, in order.
    size_t skipped_seen = 0;
    for (const nlohmann::json& j : lines) {
      if (j.value("class", "") == "skipped") ++skipped_seen;
    }
    EXPECT_EQ(skipped_seen, row.skipped);
  }
}

TEST_F(CtlTest, ExitStatusesForUsageAndConfigurationErrors) {
  struct Row {
    const char* name;
    std::string verb;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {"unknown flag", "run", {"--frobnicate", "true"}, "unknown flag: --frobnicate"},
      {"no targets", "run", {"true"}, "no targets"},
      {"no program", "run", {"-H", "127.0.0.1"}, "no program given"},
      {"sh wants one line", "sh", {"-H", "127.0.0.1", "echo", "a"}, "one argument"},
      {"bad timeout", "ping", {"-H", "127.0.0.1", "--timeout", "soon"}, "flag --timeout"},
      {"missing CA file", "ping", {"-H", "127.0.0.1", "--ca", "/nonexistent/ca.crt"},
       "could not read CA file /nonexistent/ca.crt: no such file or directory"},
      {"bad service action", "service", {"-H", "127.0.0.1", "reload", "x"}, "unknown action"},
      {"exclusive modes", "ping", {"-H", "127.0.0.1", "--json", "-b"}, "exclusive"},
      {"unknown settings key", "ping",
       {"-H", "127.0.0.1", "-c", home_->WriteFile("typo.toml", "prot = 1\n")},
       home_->Path("typo.toml") + ":1: unknown key \"prot\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CtlRun r = ctl(row.verb, row.args);
    EXPECT_EQ(r.code, 64);
    EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  CtlRun bare = ctl("", {}, {});
  EXPECT_EQ(bare.code, 64);
}

TEST_F(CtlTest, HelpAndVersion) {
  RunOptions o({VorrelctlBinary(), "--help"});
  o.env = ctlEnv();
  auto help = RunProgram(o);
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->status.code, 0);
  for (const char* verb : {"run", "sh", "service", "ping", "hosts"}) {
    EXPECT_NE(help->out.find(std::string("  ") + verb + " "), std::string::npos) << verb;
  }
  EXPECT_NE(help->out.find("130"), std::string::npos);
  o.argv = {VorrelctlBinary(), "run", "--help"};
  auto run_help = RunProgram(o);
  ASSERT_TRUE(run_help.ok());
  EXPECT_EQ(run_help->status.code, 0);
  EXPECT_NE(run_help->out.find("--detach"), std::string::npos);
  EXPECT_NE(run_help->out.find("--remote-timeout"), std::string::npos);
  o.argv = {VorrelctlBinary(), "--version"};
  auto version = RunProgram(o);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->out.rfind("vorrelctl version ", 0), 0u);
}

TEST_F(CtlTest, HostsPrintsTheSelectionAndSendsNothing) {
  std::string inv = home_->WriteFile("fleet.ini",
                                     "[web]\nweb[01:03].example.net\n[db]\ndb1 vorrel_port=7000\n");
  CtlRun r = ctl("hosts", {"-i", inv, "web:db"}, {});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "web01.example.net web01.example.net:1337\n"
            "web02.example.net web02.example.net:1337\n"
            "web03.example.net web03.example.net:1337\n"
            "db1 db1:7000\n");
  CtlRun h = ctl("hosts", {"-H", "a,[::1]:9,a", "-l", "all"}, {});
  EXPECT_EQ(h.code, 0) << h.err;
  EXPECT_EQ(h.out, "a a:1337\n[::1]:9 [::1]:9\n");
}

TEST_F(CtlTest, FirstInterruptAbandonsTheProgramsInFlight) {
  std::string hosts = fleet_->Target(4) + "," + fleet_->Target(5) + "," + fleet_->Target(6);
  RunOptions o;
  o.argv = {VorrelctlBinary(), "sh", "-p", "1", "-H", hosts};
  auto tls = tlsFlags();
  o.argv.insert(o.argv.end(), tls.begin(), tls.end());
  const std::string a = sleepMarker(31), b = sleepMarker(32);
  o.argv.insert(o.argv.end(), {"--", "sleep " + a + " & sleep " + b + "; wait"});
  o.env = ctlEnv();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(WaitFor([&] { return !pidsRunning({"sleep", b}).empty(); }, Duration(10000)));
  (*p)->Kill(SIGINT);
  // At once, not after the program's 30 s.
  auto status = (*p)->Wait(Duration(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 130);
  const std::string& out = (*p)->Output(Process::Stream::kOut);
  const std::string& err = (*p)->Output(Process::Stream::kErr);
  EXPECT_NE(out.find("=== " + fleet_->Target(4) + " [error]"), std::string::npos) << out;
  EXPECT_NE(out.find("interrupted; the program is stopped on the host"), std::string::npos) << out;
  EXPECT_NE(err.find("interrupted: 2 not started, 0 still running on their hosts"),
            std::string::npos) << err;
  // The daemon stopped the program and its child.
  EXPECT_TRUE(WaitFor([&] { return pidsRunning({"sleep", a}).empty() && pidsRunning({"sleep", b}).empty(); },
                      Duration(10000)));
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(fleet_->pid(4)).empty(); }, Duration(10000)));
}

TEST_F(CtlTest, FailedProgramsSignalsAndTheExactOutput) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string cls;
    std::string output;
    int exit_status;  // -1: none (a signal)
    std::string signal;
    bool truncated;
    std::string output_b64;  // empty: absent
    std::string error;
  };
  const Row rows[] = {
      {"exit status", {"echo out; exit 3"}, "failed", "out\n", 3, "", false, "", "exit status 3"},
      {"signal", {"echo x; kill -TERM $$"}, "failed", "x\n", -1, "TERM", false, "", "signal: TERM"},
      {"not UTF-8", {"printf '\\377ok'"}, "ok", "\xEF\xBF\xBDok", 0, "", false, "/29r", ""},
      {"output limit", {"--max-output", "10", "printf %050d 0"}, "ok", "0000000000", 0, "", true, "", ""},
      {"environment and directory", {"--env", "A=b", "--env", "C=d=e", "--cwd", "/", "echo $A$C; pwd"},
       "ok", "bd=e\n/\n", 0, "", false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-H", fleet_->Target(8), "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CtlRun r = ctl("sh", args);
    auto j = byPort(jsonLines(r.out), nullptr)[fleet_->port(8)];
    EXPECT_EQ(j.value("class", ""), row.cls) << r.out << r.err;
    EXPECT_EQ(j.value("output", ""), row.output);
    EXPECT_EQ(j.value("exit_status", -1), row.exit_status);
    EXPECT_EQ(j.value("signal", ""), row.signal);
    EXPECT_EQ(j.value("truncated", !row.truncated), row.truncated);
    EXPECT_EQ(j.value("output_b64", ""), row.output_b64);
    EXPECT_EQ(j.value("error", "x"), row.error);
  }
}

TEST_F(CtlTest, StandardInputGoesToEveryHost) {
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) large += std::to_string(i) + "\n";
  const std::string hosts = fleet_->Target(9) + "," + fleet_->Target(10);
  struct Row {
    const char* name;
    std::string input;
    bool from_stdin;
  };
  const Row rows[] = {
      {"empty file", "", false}, {"small file", "hello\n", false},
      {"larger than several packets", large, false}, {"our standard input", "from us\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions o;
    o.argv = {VorrelctlBinary(), "run", "--json", "-H", hosts};
    auto tls = tlsFlags();
    o.argv.insert(o.argv.end(), tls.begin(), tls.end());
    if (row.from_stdin) {
      o.argv.insert(o.argv.end(), {"--stdin", "-"});
      o.stdin_data = row.input;
    } else {
      o.argv.insert(o.argv.end(), {"--stdin", home_->WriteFile("input", row.input)});
    }
    o.argv.push_back("cat");
    o.env = ctlEnv();
    auto r = RunProgram(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status.code, 0) << r->err;
    auto by = byPort(jsonLines(r->out), nullptr);
    for (int i : {9, 10}) {
      EXPECT_TRUE(by[fleet_->port(i)].value("output", "") == row.input) << fleet_->Target(i);
    }
  }
}

TEST_F(CtlTest, LinesStreamWhileTheProgramRunsAndCannotBeForged) {
  const std::string marker = sleepMarker(33);
  RunOptions o;
  o.argv = {VorrelctlBinary(), "sh", "-o", "-H", fleet_->Target(11)};
  auto tls = tlsFlags();
  o.argv.insert(o.argv.end(), tls.begin(), tls.end());
  o.argv.push_back("printf 'first\\033[2J\\rother: x\\tend\\n'; sleep " + marker);
  o.env = ctlEnv();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The line is there while the program still runs, its control characters escaped.
  const std::string want = fleet_->Target(11) + ": first\\x1b[2J\\rother: x\tend\n";
  ASSERT_TRUE((*p)->WaitForOutput(Process::Stream::kOut, want, Duration(10000)))
      << (*p)->Output(Process::Stream::kOut);
  EXPECT_FALSE(pidsRunning({"sleep", marker}).empty());
  (*p)->Kill(SIGINT);
  auto status = (*p)->Wait(Duration(10000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 130);
  EXPECT_TRUE(WaitFor([&] { return pidsRunning({"sleep", marker}).empty(); }, Duration(10000)));

  // --raw passes the bytes on; blocks to a file or pipe are raw too.
  CtlRun raw = ctl("sh", {"-o", "--raw", "-H", fleet_->Target(11), "printf 'a\\033[2Jb\\n'"});
  EXPECT_EQ(raw.out, fleet_->Target(11) + ": a\033[2Jb\n");
  CtlRun block = ctl("sh", {"-H", fleet_->Target(11), "printf 'a\\033[2Jb\\n'"});
  EXPECT_NE(block.out.find("\na\033[2Jb\n"), std::string::npos) << block.out;
}

TEST_F(CtlTest, InfoTellsWhatEachHostIs) {
  const std::string hosts = fleet_->Target(13) + "," + fleet_->Target(14);
  CtlRun j = ctl("info", {"-H", hosts, "--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  auto by = byPort(jsonLines(j.out), nullptr);
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  for (int i : {13, 14}) {
    const nlohmann::json& h = by[fleet_->port(i)];
    EXPECT_EQ(h.value("class", ""), "ok");
    EXPECT_TRUE(h.contains("version"));
    EXPECT_EQ(h.value("hostname", ""), name);
    EXPECT_EQ(h.value("kernel", "").rfind("Linux ", 0), 0u);
    EXPECT_GT(h.value("uptime_s", 0), 0);
    EXPECT_FALSE(h.value("identity", "").empty());
    EXPECT_EQ(h.value("fingerprint", "").size(), 64u);
    ASSERT_TRUE(h.contains("features"));
    EXPECT_NE(std::find(h["features"].begin(), h["features"].end(), "exec"), h["features"].end());
  }
  CtlRun t = ctl("info", {"-H", hosts});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(count(t.out, "\n"), 2u) << t.out;
  for (int i : {13, 14}) {
    EXPECT_NE(t.out.find(fleet_->Target(i) + ": vorrel "), std::string::npos) << t.out;
  }
}

// With a default inventory set, a verb that acts needs its targets on its own command line;
// `-H` after the program is the program's argument, not a target. Nothing is sent.
TEST_F(CtlTest, VerbsThatActNeedExplicitTargets) {
  const std::string inv = home_->WriteFile(
      "default.ini", "[all]\n127.0.0.1 vorrel_port=" + std::to_string(fleet_->port(12)) + "\n");
  const std::string touched = home_->Path("touched");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Row> rows = {
      {"run", {"run", "touch", touched, "-H", fleet_->Target(12)}, 64},
      {"sh", {"sh", "touch " + touched}, 64},
      {"service start", {"service", "start", "nosuchunit"}, 64},
      {"copy", {"copy", inv, touched}, 64},
      {"explicit -l all", {"run", "-l", "all", "true"}, 0},
      {"ping defaults to all", {"ping"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions o;
    o.argv = {VorrelctlBinary(), row.args[0]};
    auto tls = tlsFlags();
    o.argv.insert(o.argv.end(), tls.begin(), tls.end());
    o.argv.insert(o.argv.end(), row.args.begin() + 1, row.args.end());
    o.env = ctlEnv();
    o.env->push_back("VORRELCTL_INVENTORY=" + inv);
    auto r = RunProgram(o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status.code, row.code) << r->err;
    if (row.code == 64) {
      EXPECT_NE(r->err.find("no targets given: use -H, -f or -l (-l all for every host of the inventory)"),
                std::string::npos) << r->err;
      EXPECT_EQ(r->out, "");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(touched));
}

// A host not yet upgraded (the Vorrel service only) beside one with Exec: the program runs on
// both, and standard error names the one without. There the first Ctrl-C cannot abandon the
// call (RunCommand cannot be stopped) and the second exits at once.
TEST_F(CtlTest, HostsWithoutExecFallBackToRunCommand) {
  DaemonOptions d;
  d.cwd = home_->path();
  d.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  auto modern = StartInsecureDaemon(d);
  ASSERT_TRUE(modern.ok()) << modern.error().text();
  std::unique_ptr<Process> old;
  int port = 0;
  for (int attempt = 0; attempt < 3 && old == nullptr; ++attempt) {
    port = FreeLoopbackPort();
    auto p = Process::Start(RunOptions({VORREL_ONLY_DAEMON, std::to_string(port)}));
    ASSERT_TRUE(p.ok()) << p.error().text();
    if ((*p)->WaitForOutput(Process::Stream::kOut, "Starting vorrel on", Duration(10000))) old = std::move(*p);
  }
  ASSERT_NE(old, nullptr);
  const std::string old_target = "127.0.0.1:" + std::to_string(port);
  const std::string hosts = "127.0.0.1:" + std::to_string(modern->port) + "," + old_target;

  CtlRun r = ctl("sh", {"--insecure", "-H", hosts, "--json", "echo hi; exit 2"}, {});
  EXPECT_EQ(r.code, 1) << r.err;
  auto by = byPort(jsonLines(r.out), nullptr);
  EXPECT_EQ(by[modern->port].value("output", ""), "hi\n");
  EXPECT_EQ(by[modern->port].value("exit_status", -1), 2);
  EXPECT_EQ(by[port].value("class", ""), "failed");
  EXPECT_EQ(by[port].value("exit_status", -1), 2);
  EXPECT_EQ(count(r.err, "lack"), 1u) << r.err;
  EXPECT_NE(r.err.find("1 host lacks Exec and ran the program over RunCommand"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("): " + old_target + "\n"), std::string::npos) << r.err;

  RunOptions o;
  const std::string marker = sleepMarker(34);
  o.argv = {VorrelctlBinary(), "run", "--insecure", "-H", old_target, "--", "sleep", marker};
  o.env = ctlEnv();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(WaitFor([&] { return !pidsRunning({"sleep", marker}).empty(); }, Duration(10000)));
  (*p)->Kill(SIGINT);
  // The second interrupt must come after the first was delivered, or the two merge into one.
  const pid_t pid = (*p)->pid();
  ASSERT_TRUE(WaitFor([&] { return !SignalPending(pid, SIGINT); }, Duration(5000)));
  EXPECT_FALSE((*p)->Wait(Duration(300)).has_value());
  (*p)->Kill(SIGINT);
  auto status = (*p)->Wait(Duration(5000));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 130);
  for (pid_t s : pidsRunning({"sleep", marker})) ::kill(s, SIGKILL);
  old->Kill(SIGKILL);
  modern->process->Kill(SIGKILL);
}

// Mode, owner and uid/gid of the file at `path`.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(CtlTest, CopyWritesContentModeAndOwnerAndASecondCopyIsUnchanged) {
  TempDir local;
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string src = local.WriteFile("app.conf", content);
  TempDir remote;
  const std::string dest = remote.Path("etc/app/app.conf");
  const std::string hosts = fleet_->Target(0) + "," + fleet_->Target(1) + "," + fleet_->Target(2);

  // One at a time, so that the first host writes and the other two find the file in place.
  CtlRun first = ctl("copy", {"-H", hosts, "-p", "1", "--mode", "0640", "--owner", "4242:4343",
                              "--mkdirs", "--json", src, dest});
  EXPECT_EQ(first.code, 0) << first.err;
  nlohmann::json summary;
  std::map<int, nlohmann::json> hostsOut = byPort(jsonLines(first.out), &summary);
  ASSERT_EQ(hostsOut.size(), 3u) << first.out;
  EXPECT_EQ(hostsOut[fleet_->port(0)]["changed"], true);
  EXPECT_EQ(hostsOut[fleet_->port(1)]["changed"], false);
  EXPECT_EQ(summary["changed"], 1);
  EXPECT_EQ(summary["unchanged"], 2);
  EXPECT_NE(first.err.find("3 hosts: 3 ok (1 changed, 2 unchanged) in "), std::string::npos)
      << first.err;
  EXPECT_EQ(ReadWholeFile(dest), content);
  struct stat st = statOf(dest);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(statOf(remote.Path("etc/app")).st_mode & 07777, 0755u);

  // The whole fleet at once: every host finds the file as asked and leaves it alone.
  CtlRun again = ctl("copy", {"-H", fleet_->HostList(), "-p", "50", "--mode", "0640", "--owner",
                              "4242:4343", src, dest});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(count(again.out, "\nunchanged\n"), kFleetSize) << again.out;
  EXPECT_NE(again.err.find("50 hosts: 50 ok (0 changed, 50 unchanged) in "), std::string::npos)
      << again.err;
  EXPECT_EQ(statOf(dest).st_ino, st.st_ino);

  // A DEST ending in "/" keeps SRC's name; the mode defaults to SRC's.
  ASSERT_EQ(::chmod(src.c_str(), 0604), 0);
  CtlRun into = ctl("copy", {"-H", fleet_->Target(3), src, remote.path() + "/"});
  EXPECT_EQ(into.code, 0) << into.err;
  EXPECT_EQ(ReadWholeFile(remote.Path("app.conf")), content);
  EXPECT_EQ(statOf(remote.Path("app.conf")).st_mode & 07777, 0604u);
  EXPECT_EQ(FolderEntries(remote.path()), (std::vector<std::string>{"app.conf", "etc"}));
  EXPECT_EQ(FolderEntries(remote.Path("etc/app")), std::vector<std::string>{"app.conf"});
}

TEST_F(CtlTest, CopyFailuresEndInTheirClassesOrAreRefusedBeforeSending) {
  TempDir local;
  const std::string src = local.WriteFile("f", "new\n");
  const std::string fifo = local.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TempDir remote;
  const std::string old = remote.WriteFile("f", "old\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  const Row rows[] = {
      {"missing parent", {src, remote.Path("no/f")}, 1,
       "put " + remote.Path("no/f") + ": open folder " + remote.Path("no") +
           ": no such file or directory"},
      {"destination is a folder", {src, remote.path()}, 1,
       "put " + remote.path() + ": is a directory"},
      {"unknown owner", {"--owner", "no-such-user-19", src, old}, 1,
       "put " + old + ": unknown user \"no-such-user-19\""},
      {"FIFO source", {fifo, old}, 64, "vorrelctl copy: read " + fifo + ": not a regular file"},
      {"relative destination", {src, "etc/f"}, 64,
       "vorrelctl copy: destination etc/f: path is not absolute"},
      {"bad mode", {"--mode", "0999", src, old}, 64,
       "vorrelctl copy: flag --mode: \"0999\" is not an octal mode of at most 07777"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-H", fleet_->Target(4), "--timeout", "20s"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CtlRun r = ctl("copy", args);
    EXPECT_EQ(r.code, row.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(row.text), std::string::npos) << r.out << r.err;
    EXPECT_EQ(ReadWholeFile(old), "old\n");
    EXPECT_EQ(FolderEntries(remote.path()), std::vector<std::string>{"f"});
  }
}

TEST_F(CtlTest, KilledCopyLeavesTheOldFileAndNoTemporaryFile) {
  TempDir local;
  // Sparse: a large transfer that takes no disk space.
  const std::string src = local.Path("big");
  {
    UniqueFd fd(::open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), off_t{1} << 30), 0);
  }
  TempDir remote;
  const std::string old = remote.WriteFile("big", "old content\n");
  RunOptions o;
  o.argv = {VorrelctlBinary(), "copy", "-H", fleet_->Target(5)};
  auto tls = tlsFlags();
  o.argv.insert(o.argv.end(), tls.begin(), tls.end());
  o.argv.insert(o.argv.end(), {src, old});
  o.env = ctlEnv();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().text();
  // The daemon has begun once its temporary file is there.
  ASSERT_TRUE(WaitFor([&] { return FolderEntries(remote.path()).size() == 2; }, Duration(30000)));
  (*p)->Kill(SIGKILL);
  ASSERT_TRUE((*p)->Wait(Duration(5000)).has_value());
  EXPECT_TRUE(WaitFor([&] { return FolderEntries(remote.path()).size() == 1; }, Duration(10000)))
      << FolderEntries(remote.path()).size();
  EXPECT_EQ(ReadWholeFile(old), "old content\n");
}

TEST_F(CtlTest, FetchWritesEachHostsFileOrSaysWhyNot) {
  TempDir remote;
  std::string content(200000, 'x');
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  const std::string file = remote.WriteFile("app.log", content);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::string fifo = remote.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string hosts = fleet_->Target(6) + "," + fleet_->Target(7);
  struct Row {
    const char* name;
    std::string src;
    std::vector<std::string> flags;
    int code;
    std::string error;
  };
  const Row rows[] = {
      {"regular file", file, {}, 0, ""},
      {"missing", remote.Path("none"), {}, 1,
       "open " + remote.Path("none") + ": no such file or directory"},
      {"FIFO", fifo, {}, 1, "read " + fifo + ": not a regular file"},
      {"over the limit", file, {"--max-size", "199999"}, 1,
       "read " + file + ": larger than 199999 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dest;
    // A FIFO must be refused at once, not wait for a writer until the call's deadline.
    std::vector<std::string> args = {"-H", hosts, "--timeout", "20s", "--json"};
    args.insert(args.end(), row.flags.begin(), row.flags.end());
    args.insert(args.end(), {row.src, dest.path()});
    CtlRun r = ctl("fetch", args);
    EXPECT_EQ(r.code, row.code) << r.err;
    std::map<int, nlohmann::json> out = byPort(jsonLines(r.out), nullptr);
    ASSERT_EQ(out.size(), 2u) << r.out;
    for (size_t i : {6, 7}) {
      const nlohmann::json& j = out[fleet_->port(i)];
      // The target as given: an address and a port that is not the default.
      const std::string local = dest.Path(fleet_->Target(i) + "/" + row.src.substr(row.src.rfind('/') + 1));
      if (row.code == 0) {
        EXPECT_EQ(j["class"], "ok") << j;
        EXPECT_EQ(j["output"], local);
        EXPECT_EQ(ReadWholeFile(local), content);
        EXPECT_EQ(statOf(local).st_mode & 07777, 0640u);
        EXPECT_EQ(FolderEntries(dest.Path(fleet_->Target(i))), std::vector<std::string>{"app.log"});
      } else {
        EXPECT_EQ(j["class"], "error") << j;
        EXPECT_EQ(j["error"], row.error);
        EXPECT_TRUE(FolderEntries(dest.Path(fleet_->Target(i))).empty());
      }
    }
  }
}

}  // namespace
}  // namespace vorrel::testing
