// vorrelctl's service verbs through one daemon against a real systemd user manager (the
// fixture the service tests use): the answers as each host's output, the classes, and the
// fleet summary by state on standard error.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/ctl/fleet.h"
#include "tests/service/manager_fixture.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

struct CtlRun {
  int code = -1;
  nlohmann::json host;
  std::string err;
};

class CtlServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    auto f = ManagerFixture::Start({
        {"vc-ok.service", "[Unit]\nDescription=ok\n[Service]\nExecStart=/bin/sleep 1000\n"},
        {"vc-fail.service",
         "[Unit]\nDescription=fail\n[Service]\nType=oneshot\nExecStart=/bin/false\n"},
    });
    if (!f.ok()) {
      setup_error_ = new std::string("fixture: " + f.error().text());
      return;
    }
    fixture_ = f->release();
    dir_ = new TempDir();
    std::vector<std::string> env = EnvironWithout({"DBUS_SYSTEM_BUS_ADDRESS"});
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + fixture_->bus_address());
    auto d = StartInsecureDaemon({env, dir_->path(), {}, "info"});
    if (!d.ok()) {
      setup_error_ = new std::string(d.error().text());
      return;
    }
    daemon_ = new Daemon(std::move(*d));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (setup_error_ != nullptr) GTEST_SKIP() << *setup_error_;
  }

  // vorrelctl service ACTION UNIT against the daemon (insecure, as it was started).
  static CtlRun service(const std::string& action, const std::string& unit) {
    RunOptions o({VorrelctlBinary(), "service", "--insecure", "--json", "-H",
                  "127.0.0.1:" + std::to_string(daemon_->port), action, unit});
    std::vector<std::string> env = EnvironWithout({"XDG_CONFIG_HOME"});
    env.push_back("XDG_CONFIG_HOME=" + dir_->path());
    o.env = env;
    CtlRun out;
    auto r = RunProgram(o);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      return out;
    }
    out.code = r->status.exited ? r->status.code : -1;
    out.err = r->err;
    std::string first = r->out.substr(0, r->out.find('\n'));
    out.host = nlohmann::json::parse(first, nullptr, false);
    return out;
  }

  static ManagerFixture* fixture_;
  static TempDir* dir_;
  static Daemon* daemon_;
  static std::string* setup_error_;
};

ManagerFixture* CtlServiceTest::fixture_ = nullptr;
TempDir* CtlServiceTest::dir_ = nullptr;
Daemon* CtlServiceTest::daemon_ = nullptr;
std::string* CtlServiceTest::setup_error_ = nullptr;

TEST_F(CtlServiceTest, StartStatusStopThroughOneDaemon) {
  struct Step {
    const char* action;
    const char* unit;
    int code;
    const char* cls;
    const char* output;
    const char* state_line;
  };
  const Step steps[] = {
      {"status", "vc-ok", 0, "ok", "load=loaded active=inactive sub=dead", "inactive=1"},
      {"start", "vc-ok", 0, "ok", "CHANGED: Done", "CHANGED=1"},
      {"start", "vc-ok.service", 0, "ok", "UNCHANGED: Service already running", "UNCHANGED=1"},
      {"status", "vc-ok", 0, "ok", "load=loaded active=active sub=running", "active=1"},
      {"restart", "vc-ok", 0, "ok", "CHANGED: Done", "CHANGED=1"},
      {"stop", "vc-ok", 0, "ok", "CHANGED: Done", "CHANGED=1"},
      {"stop", "vc-ok", 0, "ok", "UNCHANGED: Service already stopped", "UNCHANGED=1"},
      {"start", "vc-fail", 1, "failed", "CHANGED: Failed", "CHANGED=1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.action) + " " + s.unit);
    CtlRun r = service(s.action, s.unit);
    EXPECT_EQ(r.code, s.code) << r.err;
    EXPECT_EQ(r.host.value("class", ""), s.cls);
    EXPECT_EQ(r.host.value("output", ""), s.output);
    EXPECT_NE(r.err.find(std::string("\n") + s.state_line + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(CtlServiceTest, ServiceManagerErrorsAreErrors) {
  CtlRun r = service("status", "vc-missing");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.host.value("class", ""), "error");
  EXPECT_EQ(r.host.value("error", ""), "service not found");
}

}  // namespace
}  // namespace vorrel::testing
