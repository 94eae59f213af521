// The four service operations against a real systemd manager on a private bus.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "dbus/connection.h"
#include "dbus/manager.h"
#include "dbus/service.h"
#include "log/logger.h"
#include "tests/service/manager_fixture.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel {
namespace {

using namespace std::chrono_literals;
using dbus::kStateChanged;
using dbus::kStateUnchanged;
using testing::ManagerFixture;
using testing::WaitFor;

// Keeps every record the operations log.
class CaptureOutput : public log::Output {
 public:
  Status Write(const log::Record& record) override {
    MutexLock lock(mu_);
    records_.push_back(record);
    return OkStatus();
  }
  std::vector<log::Record> Take() {
    MutexLock lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  Mutex mu_;
  std::vector<log::Record> records_ VORREL_GUARDED_BY(mu_);
};

int threadCount() { return testing::ThreadCount(::getpid()); }

// This process's thread count once it has stayed the same for 100 ms (at most 5 s): the bus
// client threads of an earlier call may still be on their way out when a test begins.
int settledThreadCount() {
  int last = threadCount();
  auto since = std::chrono::steady_clock::now();
  testing::WaitFor(
      [&] {
        const int now = threadCount();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(100);
      },
      std::chrono::seconds(5));
  return last;
}

class ServiceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto capture = std::make_unique<CaptureOutput>();
    capture_ = capture.get();  // the logger keeps every output alive
    log::SetOutput(std::move(capture));
    log::SetLevel(log::Level::kDebug);
    auto f = ManagerFixture::Start({
        {"vt-ok.service", "[Unit]\nDescription=ok\n[Service]\nExecStart=/bin/sleep 1000\n"},
        {"vt-fail.service",
         "[Unit]\nDescription=fail\n[Service]\nType=oneshot\nExecStart=/bin/false\n"},
        {"vt-slow.service",
         "[Unit]\nDescription=slow\n[Service]\nType=oneshot\nExecStart=/bin/sleep 60\n"},
    });
    if (!f.ok()) {
      setup_error_ = new std::string(f.error().text());
      return;
    }
    fixture_ = f->release();
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
    capture_->Take();
  }

  dbus::ConnectOptions opts() const { return fixture_->Options(); }

  Result<dbus::ServiceStatusOutcome> status(const std::string& name) {
    return dbus::ServiceStatus(*ctx_, name, opts());
  }
  std::string activeState(const std::string& name) {
    auto s = status(name);
    return s.ok() ? s->activestate : "error: " + s.error().text();
  }
  void ensureStopped(const std::string& name) {
    auto r = dbus::ServiceStop(*ctx_, name, opts());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  void ensureRunning(const std::string& name) {
    auto r = dbus::ServiceStart(*ctx_, name, opts());
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  static inline ManagerFixture* fixture_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
  static inline CaptureOutput* capture_ = nullptr;
  ContextPtr ctx_ = Context::WithCancel(Context::Background());
};

std::string field(const log::Record& r, const std::string& name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? "<none>" : log::PlainText(it->second);
}

TEST_F(ServiceE2E, StartStoppedUnitRunsAJobAndLogs) {
  ensureStopped("vt-ok");
  capture_->Take();
  auto r = dbus::ServiceStart(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->state, kStateChanged);
  EXPECT_EQ(r->message, "Done");

  auto records = capture_->Take();
  ASSERT_EQ(records.size(), 3u);
  const char* messages[] = {
      "Received service start request",
      ("Fetched service list by name: [{vt-ok.service ok loaded inactive dead  "
       "/org/freedesktop/systemd1/unit/vt_2dok_2eservice 0  /}]"),
      "Service start result: done"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].level, log::Level::kDebug);
    EXPECT_EQ(records[i].message, messages[i]);
    EXPECT_EQ(field(records[i], "context"), "service");
    EXPECT_EQ(field(records[i], "command"), "start");
    EXPECT_EQ(field(records[i], "name"), "vt-ok");
  }

  auto s = status("vt-ok");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->state, kStateUnchanged);
  EXPECT_EQ(s->loadstate, "loaded");
  EXPECT_EQ(s->activestate, "active");
  EXPECT_EQ(s->substate, "running");
}

TEST_F(ServiceE2E, StartRunningUnitIsUnchanged) {
  ensureRunning("vt-ok");
  auto r = dbus::ServiceStart(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->state, kStateUnchanged);
  EXPECT_EQ(r->message, "Service already running");
}

TEST_F(ServiceE2E, StopRunningThenStoppedUnit) {
  ensureRunning("vt-ok");
  auto r = dbus::ServiceStop(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->state, kStateChanged);
  EXPECT_EQ(r->message, "Done");
  EXPECT_EQ(activeState("vt-ok"), "inactive");

  capture_->Take();
  auto again = dbus::ServiceStop(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->state, kStateUnchanged);
  EXPECT_EQ(again->message, "Service already stopped");
  EXPECT_EQ(capture_->Take().size(), 2u);  // request and list lines, nothing more
}

TEST_F(ServiceE2E, RestartRunsForStoppedAndRunningUnits) {
  ensureStopped("vt-ok");
  capture_->Take();
  auto r = dbus::ServiceRestart(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->state, kStateChanged);
  EXPECT_EQ(r->message, "Done");
  auto records = capture_->Take();
  ASSERT_EQ(records.size(), 2u);  // no list line
  EXPECT_EQ(records[0].message, "Received service restart request");
  EXPECT_EQ(records[1].message, "Service restart result: done");
  EXPECT_EQ(activeState("vt-ok"), "active");

  auto again = dbus::ServiceRestart(*ctx_, "vt-ok", opts());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->state, kStateChanged);
  EXPECT_EQ(again->message, "Done");
}

TEST_F(ServiceE2E, FailingUnitAnswersChangedFailed) {
  auto r = dbus::ServiceStart(*ctx_, "vt-fail", opts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->state, kStateChanged);
  EXPECT_EQ(r->message, "Failed");
  auto s = status("vt-fail");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->activestate, "failed");
  EXPECT_EQ(s->substate, "failed");

  // Failed is neither active nor inactive: start and stop both enqueue a job.
  auto again = dbus::ServiceStart(*ctx_, "vt-fail", opts());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->state, kStateChanged);
  EXPECT_EQ(again->message, "Failed");
  auto stop = dbus::ServiceStop(*ctx_, "vt-fail", opts());
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_EQ(stop->state, kStateChanged);
  EXPECT_EQ(stop->message, "Done");
  auto restart = dbus::ServiceRestart(*ctx_, "vt-fail", opts());
  ASSERT_TRUE(restart.ok()) << restart.error().text();
  EXPECT_EQ(restart->message, "Failed");
}

TEST_F(ServiceE2E, MissingUnit) {
  auto start = dbus::ServiceStart(*ctx_, "vt-missing", opts());
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().text(), "Unit vt-missing.service not found.");
  auto records = capture_->Take();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, log::Level::kError);
  EXPECT_EQ(records.back().message, "Unit vt-missing.service not found.");
  EXPECT_EQ(field(records.back(), "command"), "start");

  auto restart = dbus::ServiceRestart(*ctx_, "vt-missing", opts());
  ASSERT_FALSE(restart.ok());
  EXPECT_EQ(restart.error().text(), "Unit vt-missing.service not found.");

  auto stop = dbus::ServiceStop(*ctx_, "vt-missing", opts());
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_EQ(stop->state, kStateUnchanged);
  EXPECT_EQ(stop->message, "Service already stopped");

  capture_->Take();
  auto s = status("vt-missing");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "service not found");
  records = capture_->Take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].message,
            "Fetched service list by name: {vt-missing.service vt-missing.service not-found "
            "inactive dead  /org/freedesktop/systemd1/unit/vt_2dmissing_2eservice 0  /}");
  EXPECT_EQ(records[2].level, log::Level::kError);
  EXPECT_EQ(records[2].message, "service not found");
}

TEST_F(ServiceE2E, NameGetsTheSuffixEvenWhenItHasOne) {
  ensureRunning("vt-ok");
  auto s = status("vt-ok.service");  // asks for vt-ok.service.service
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "service not found");
}

TEST_F(ServiceE2E, InvalidNameGivesAnEmptyListAndAClearError) {
  for (auto op : {&dbus::ServiceStart, &dbus::ServiceStop}) {
    auto r = op(*ctx_, "bad name", opts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "service manager returned no unit for bad name.service");
  }
  auto s = status("bad name");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "service manager returned no unit for bad name.service");
}

TEST_F(ServiceE2E, UnreachableBus) {
  const std::string nope = fixture_->dir() + "/nope";
  auto r = dbus::ServiceStatus(*ctx_, "vt-ok", fixture_->Options(1000, "unix:path=" + nope));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial unix " + nope + ": connect: no such file or directory");

  // Unset or empty: the default system bus socket, which this test machine lacks.
  if (::access("/var/run/dbus/system_bus_socket", F_OK) != 0) {
    dbus::ConnectOptions o = fixture_->Options(1000);
    o.lookup_env = [](const std::string&) -> std::optional<std::string> { return ""; };
    auto d = dbus::ServiceStart(*ctx_, "vt-ok", o);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(),
              "dial unix /var/run/dbus/system_bus_socket: connect: no such file or directory");
  }
}

TEST_F(ServiceE2E, AddressErrors) {
  struct Row {
    const char* address;
    const char* error;
  };
  const Row rows[] = {
      {"nocolon", "dbus: invalid bus address (no transport)"},
      {"carrier-pigeon:x=1", "dbus: invalid bus address (invalid or unsupported transport)"},
      {"unix:guid=1", "dbus: invalid address (neither path nor abstract set)"},
      {"unix:path=/a,abstract=b", "dbus: invalid address (both path and abstract set)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto r = dbus::ServiceStop(*ctx_, "vt-ok", fixture_->Options(1000, row.address));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), row.error);
  }
  // A good entry after a bad one is used.
  auto ok = dbus::ServiceStatus(*ctx_, "vt-ok",
                                fixture_->Options(1000, "nocolon;" + fixture_->bus_address()));
  EXPECT_TRUE(ok.ok()) << ok.error().text();
}

TEST_F(ServiceE2E, WrongIdentityIsRejected) {
  dbus::ConnectOptions o = opts();
  o.uid = ::getuid() + 4242;
  auto r = dbus::ServiceStatus(*ctx_, "vt-ok", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dbus: authentication failed");
}

TEST_F(ServiceE2E, RootFallsBackToThePrivateSocketWithoutHello) {
  const std::string nope = "unix:path=" + fixture_->dir() + "/nope";
  dbus::ConnectOptions o = fixture_->Options(0, nope);
  o.fallback_address = fixture_->private_address();

  auto s = dbus::ServiceStatus(*ctx_, "vt-ok", o);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->loadstate, "loaded");
  // Jobs and their JobRemoved signals work over the private socket too.
  auto stop = dbus::ServiceStop(*ctx_, "vt-ok", o);
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  auto start = dbus::ServiceStart(*ctx_, "vt-ok", o);
  ASSERT_TRUE(start.ok()) << start.error().text();
  EXPECT_EQ(start->state, kStateChanged);
  EXPECT_EQ(start->message, "Done");
  auto fail = dbus::ServiceStart(*ctx_, "vt-fail", o);
  ASSERT_TRUE(fail.ok()) << fail.error().text();
  EXPECT_EQ(fail->message, "Failed");

  // The private attempt's error is the one reported.
  auto none = dbus::ServiceStatus(*ctx_, "vt-ok", fixture_->Options(0, nope));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "dial unix " + fixture_->dir() +
                                     "/no-private-socket: connect: no such file or directory");
  // Not root: no fallback, the bus's error.
  o.euid = 1000;
  auto bus = dbus::ServiceStatus(*ctx_, "vt-ok", o);
  ASSERT_FALSE(bus.ok());
  EXPECT_EQ(bus.error().text(),
            "dial unix " + fixture_->dir() + "/nope: connect: no such file or directory");
}

// Runs in a child of the test below, inside a mount namespace where /run/systemd/private is
// the fixture manager's socket and no system bus socket exists: the process's own defaults
// (no DBUS_SYSTEM_BUS_ADDRESS, the real uids, the real fallback address) must reach it.
TEST(ServiceInNamespace, DefaultsReachThePrivateSocket) {
  const char* marker = std::getenv("VORREL_SERVICE_NAMESPACE_CHILD");
  if (marker == nullptr) GTEST_SKIP() << "run by RootWithoutSystemBusUsesRunSystemdPrivate";
  ASSERT_EQ(::geteuid(), 0u);
  auto ctx = Context::WithCancel(Context::Background());
  auto s = dbus::ServiceStatus(*ctx, "vt-ok");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->loadstate, "loaded");
  auto r = dbus::ServiceRestart(*ctx, "vt-ok");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->message, "Done");
  if (!HasFailure()) std::ofstream(marker) << "ok";
}

TEST_F(ServiceE2E, RootWithoutSystemBusUsesRunSystemdPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string d = fixture_->dir();
  const std::string marker = d + "/namespace-child-passed";
  const std::string script =
      "mkdir -p /run/systemd /run/dbus && mount -t tmpfs tmpfs /run/systemd && "
      "mount -t tmpfs tmpfs /run/dbus && mount -t tmpfs tmpfs /var/run/dbus 2>/dev/null; "
      "touch /run/systemd/private && mount --bind " + d + "/run/systemd/private "
      "/run/systemd/private && exec env -u DBUS_SYSTEM_BUS_ADDRESS "
      "VORREL_SERVICE_NAMESPACE_CHILD=" + marker + " /proc/" + std::to_string(::getpid()) + "/exe "
      "--gtest_filter=ServiceInNamespace.DefaultsReachThePrivateSocket";
  testing::RunOptions child({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
  child.timeout = 60s;
  Result<testing::RunResult> ran = testing::RunProgram(child);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_TRUE(ran->status.exited && ran->status.code == 0) << ran->out << ran->err;
  EXPECT_EQ(::unlink(marker.c_str()), 0) << "the child did not pass";
}

TEST_F(ServiceE2E, ConcurrentCallsForOneUnitGetTheirOwnJobsResults) {
  ensureStopped("vt-slow");
  auto slow_start = std::async(std::launch::async, [&] {
    auto ctx = Context::WithCancel(Context::Background());
    return dbus::ServiceStart(*ctx, "vt-slow", opts());
  });
  ASSERT_TRUE(WaitFor([&] { return activeState("vt-slow") == "activating"; }, 20s));

  // A forged JobRemoved for the running start job, from a client that is not the manager.
  auto listed = [&]() -> std::string {
    auto c = dbus::ManagerClient::Connect(*ctx_, opts());
    if (!c.ok()) return "";
    auto u = (*c)->ListUnitsByNames(*ctx_, {"vt-slow.service"});
    return u.ok() && !u->empty() ? u->front().job_path : "";
  }();
  ASSERT_NE(listed, "/");
  auto forger = dbus::Connection::Open(*ctx_, fixture_->bus_address(), ::getuid());
  ASSERT_TRUE(forger.ok()) << forger.error().text();
  ASSERT_TRUE((*forger)->Hello(*ctx_).ok());
  dbus::Message forged;
  forged.type = dbus::MessageType::Signal;
  forged.path = "/org/freedesktop/systemd1";
  forged.interface = "org.freedesktop.systemd1.Manager";
  forged.member = "JobRemoved";
  dbus::BodyWriter w;
  w.Uint32(1);
  w.ObjectPath(listed);
  w.String("vt-slow.service");
  w.String("forged");
  std::move(w).Into(forged);
  ASSERT_TRUE((*forger)->Emit(forged).ok());

  // The stop job replaces the start job: each call answers with its own job's result.
  auto stop = dbus::ServiceStop(*ctx_, "vt-slow", opts());
  ASSERT_EQ(slow_start.wait_for(30s), std::future_status::ready);
  auto start = slow_start.get();
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  ASSERT_TRUE(start.ok()) << start.error().text();
  EXPECT_EQ(stop->message, "Done");
  EXPECT_EQ(start->state, kStateChanged);
  EXPECT_EQ(start->message, "Canceled");
  (*forger)->Close();

  // Two restarts at once: both answer CHANGED with a result word.
  auto a = std::async(std::launch::async, [&] {
    auto ctx = Context::WithCancel(Context::Background());
    return dbus::ServiceRestart(*ctx, "vt-ok", opts());
  });
  auto b = dbus::ServiceRestart(*ctx_, "vt-ok", opts());
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  auto ra = a.get();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(ra->state, kStateChanged);
  EXPECT_EQ(b->state, kStateChanged);
}

TEST_F(ServiceE2E, CancelledCallEndsAndLeavesNoThread) {
  ensureStopped("vt-slow");
  const int before = settledThreadCount();
  auto call_ctx = Context::WithCancel(Context::Background());
  auto call = std::async(std::launch::async,
                         [&] { return dbus::ServiceStart(*call_ctx, "vt-slow", opts()); });
  ASSERT_TRUE(WaitFor([&] { return activeState("vt-slow") == "activating"; }, 20s));
  call_ctx->Cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text() == "context canceled" ||
              r.error().text() == "dbus: connection closed by user")
      << r.error().text();
  // At most as many as before: a thread of an earlier test may have ended meanwhile.
  EXPECT_TRUE(WaitFor([&] { return threadCount() <= before; }, 5s))
      << threadCount() << " threads, " << before << " before";
  ensureStopped("vt-slow");
}

TEST_F(ServiceE2E, ContextEndedBeforeTheCall) {
  auto call_ctx = Context::WithCancel(Context::Background());
  call_ctx->Cancel();
  auto r = dbus::ServiceStatus(*call_ctx, "vt-ok", opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
}

}  // namespace
}  // namespace vorrel
