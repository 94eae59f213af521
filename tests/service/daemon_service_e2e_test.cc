// The four service methods as a peer meets them: the built daemon runs in insecure mode with
// DBUS_SYSTEM_BUS_ADDRESS pointing at the fixture's bus, and the test speaks the frame
// protocol to it over TLS with ServiceRequest records encoded by hand (0A, length, name),
// checking the reply records byte for byte. ServiceResponse is state (08, varint) and message
// (12, length, text); ServiceStatusResponse is state (08) and the load, active and sub states
// (12, 1A, 22).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/manager_fixture.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

// ServiceRequest with the given name: field 1, tag 0x0A.
std::string request(const std::string& name) {
  return name.empty() ? "" : LengthDelimited(0x0A, name);
}

// The daemon's environment: this process's, with the system bus address replaced.
std::vector<std::string> daemonEnv(const std::string& bus_address) {
  std::vector<std::string> env = EnvironWithout({"DBUS_SYSTEM_BUS_ADDRESS"});
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address);
  return env;
}

// A log message as the text output writes it: padded with blanks to 25 columns.
std::string padded(std::string message) {
  if (message.size() < 25) message.resize(25, ' ');
  return message;
}

// The text of a log line after its level word and its "[seconds]" prefix.
std::string afterPrefix(const std::string& line) {
  size_t close = line.find("] ");
  return close == std::string::npos ? line : line.substr(close + 2);
}

// The daemon's stdout lines that mention the request name `name` in their name field.
std::vector<std::string> linesFor(Process& daemon, const std::string& name) {
  const std::string field = "\x1b[37mname\x1b[0m=" + name;
  const std::string error_field = "\x1b[31mname\x1b[0m=" + name;
  std::vector<std::string> out;
  const std::string& all = daemon.Output(Process::Stream::kOut);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    auto ends = [&](const std::string& f) {
      return line.size() >= f.size() && line.compare(line.size() - f.size(), f.size(), f) == 0;
    };
    if (ends(field) || ends(error_field)) out.push_back(line);
  }
  return out;
}

// The names of the threads of process `pid`, sorted.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& e : std::filesystem::directory_iterator(task, ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DaemonServiceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = ManagerFixture::Start({
        {"vd-ok.service", "[Unit]\nDescription=ok\n[Service]\nExecStart=/bin/sleep 1000\n"},
        {"vd-log.service", "[Unit]\nDescription=log\n[Service]\nExecStart=/bin/sleep 1000\n"},
        {"vd-fail.service",
         "[Unit]\nDescription=fail\n[Service]\nType=oneshot\nExecStart=/bin/false\n"},
        // A start job that stays running far longer than any wait of the tests.
        {"vd-slow.service",
         "[Unit]\nDescription=slow\n[Service]\nType=oneshot\nExecStart=/bin/sleep 60\n"},
    });
    if (!f.ok()) {
      setup_error_ = new std::string("fixture: " + f.error().text());
      return;
    }
    fixture_ = f->release();
    dir_ = new TempDir();
    Result<Daemon> d = StartInsecureDaemon({daemonEnv(fixture_->bus_address()), dir_->path(), {}});
    if (!d.ok()) {
      setup_error_ = new std::string(d.error().text());
      return;
    }
    daemon_ = new Daemon(std::move(*d));
    // The start-up line comes a moment before serving begins. Once a connection has been
    // accepted and has ended, what runs is what the daemon runs when idle.
    auto c = connect();
    if (!c.ok()) {
      setup_error_ = new std::string("first connection: " + c.error().text());
      return;
    }
    c->reset();
    const pid_t pid = daemon_->process->pid();
    auto connectionThreads = [pid] {
      for (const std::string& n : ThreadNames(pid)) {
        if (n == "rpc-conn" || n == "rpc-reader" || n == "rpc-stream") return true;
      }
      return false;
    };
    if (!WaitFor([&] { return !connectionThreads(); }, 10s)) {
      setup_error_ = new std::string("the first connection's threads did not end");
      return;
    }
    idle_threads_ = ThreadCount(pid);
    idle_names_ = new std::vector<std::string>(ThreadNames(pid));
  }
  static void TearDownTestSuite() {
    delete daemon_;  // killed by pid and reaped
    daemon_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
    delete setup_error_;
    setup_error_ = nullptr;
    delete idle_names_;
    idle_names_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(setup_error_, nullptr) << *setup_error_; }
  // The daemon writes nothing to standard error once it runs; a sanitizer's report would
  // land there.
  void TearDown() override {
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon().Output(Process::Stream::kErr), "");
    }
  }

  static Process& daemon() { return *daemon_->process; }

  static Result<std::unique_ptr<tls::testing::TlsClient>> connect(int port = 0) {
    return ConnectToDaemon(port != 0 ? port : daemon_->port, Duration(30000));
  }

  // One call on `client`; takes in the daemon's output meanwhile so that its pipe never fills.
  static Result<CallReply> call(tls::testing::TlsClient& client, uint64_t stream,
                                const std::string& method, const std::string& record) {
    Result<CallReply> r = CallUnary(client, stream, "/vorrel.Vorrel/" + method, record);
    daemon().Output(Process::Stream::kOut);
    return r;
  }
  // One call on a fresh connection.
  static Result<CallReply> callOnce(const std::string& method, const std::string& name) {
    auto c = connect();
    if (!c.ok()) return std::move(c).error();
    return call(**c, 1, method, request(name));
  }
  static std::string activeState(const std::string& name) {
    Result<CallReply> r = callOnce("ServiceStatus", name);
    if (!r.ok() || !r->ok) return "";
    // 08 02 12 <n> load 1A <m> active ...
    const std::string& b = r->record;
    if (b.size() < 4 || b[2] != '\x12') return "";
    size_t at = 4 + static_cast<uint8_t>(b[3]);
    if (b.size() < at + 2 || b[at] != '\x1A') return "";
    return b.substr(at + 2, static_cast<uint8_t>(b[at + 1]));
  }

  static inline ManagerFixture* fixture_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline int idle_threads_ = -1;
  static inline std::vector<std::string>* idle_names_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
};

// One call and what the daemon answers: the reply record's exact bytes, or an Error packet
// with code 0 and this text.
struct Row {
  const char* what;
  const char* method;
  std::string name;
  std::optional<std::string> reply;
  std::string error;
};

const std::string kDone = "\x08\x01\x12\x04"s + "Done";
const std::string kFailed = "\x08\x01\x12\x06"s + "Failed";
const std::string kAlreadyRunning = "\x08\x02\x12\x17"s + "Service already running";
const std::string kAlreadyStopped = "\x08\x02\x12\x17"s + "Service already stopped";
const std::string kLoadedActiveRunning =
    "\x08\x02\x12\x06"s + "loaded" + "\x1A\x06"s + "active" + "\x22\x07"s + "running";
const std::string kLoadedInactiveDead =
    "\x08\x02\x12\x06"s + "loaded" + "\x1A\x08"s + "inactive" + "\x22\x04"s + "dead";
const std::string kLoadedFailedFailed =
    "\x08\x02\x12\x06"s + "loaded" + "\x1A\x06"s + "failed" + "\x22\x06"s + "failed";

// In order: each row finds the unit as the rows before it left it.
const Row kRows[] = {
    {"status of a stopped unit", "ServiceStatus", "vd-ok", kLoadedInactiveDead, ""},
    {"start of a stopped unit runs a job", "ServiceStart", "vd-ok", kDone, ""},
    {"start of a running unit", "ServiceStart", "vd-ok", kAlreadyRunning, ""},
    {"status of a running unit", "ServiceStatus", "vd-ok", kLoadedActiveRunning, ""},
    {"stop of a running unit runs a job", "ServiceStop", "vd-ok", kDone, ""},
    {"stop of a stopped unit", "ServiceStop", "vd-ok", kAlreadyStopped, ""},
    {"restart of a stopped unit runs a job", "ServiceRestart", "vd-ok", kDone, ""},
    {"restart started it", "ServiceStatus", "vd-ok", kLoadedActiveRunning, ""},
    {"restart of a running unit", "ServiceRestart", "vd-ok", kDone, ""},
    {"stop again", "ServiceStop", "vd-ok", kDone, ""},
    {"a failing unit's job", "ServiceStart", "vd-fail", kFailed, ""},
    {"status of the failed unit", "ServiceStatus", "vd-fail", kLoadedFailedFailed, ""},
    {"start of a failed unit runs a job again", "ServiceStart", "vd-fail", kFailed, ""},
    {"stop of a failed unit runs a job", "ServiceStop", "vd-fail", kDone, ""},
    {"status of a missing unit", "ServiceStatus", "vd-missing", std::nullopt,
     "service not found"},
    {"start of a missing unit: the manager's error", "ServiceStart", "vd-missing", std::nullopt,
     "Unit vd-missing.service not found."},
    {"restart of a missing unit: the manager's error", "ServiceRestart", "vd-missing",
     std::nullopt, "Unit vd-missing.service not found."},
    {"stop of a missing unit reads inactive", "ServiceStop", "vd-missing", kAlreadyStopped, ""},
    {"a name ending in .service gets a second suffix", "ServiceStatus", "vd-ok.service",
     std::nullopt, "service not found"},
    {"an invalid unit name lists nothing", "ServiceStatus", "bad name", std::nullopt,
     "service manager returned no unit for bad name.service"},
    {"an empty request asks for .service", "ServiceStart", "", std::nullopt,
     "service manager returned no unit for .service"},
    {"a NUL byte cannot travel in a D-Bus string", "ServiceStatus", "a\0b"s, std::nullopt,
     "dbus: string \"a\\x00b.service\" contains a NUL byte"},
};

TEST_F(DaemonServiceE2E, CallsInTurnOnOneConnection) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  uint64_t stream = 1;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    Result<CallReply> r = call(**c, stream++, row.method, request(row.name));
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (row.reply) {
      EXPECT_TRUE(r->ok) << r->error;
      EXPECT_EQ(r->record, *row.reply);
    } else {
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->code, 0u);
      EXPECT_EQ(r->error, row.error);
    }
  }
}

TEST_F(DaemonServiceE2E, LogLinesOfOneCall) {
  Result<CallReply> r = callOnce("ServiceStart", "vd-log");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->record, kDone);
  r = callOnce("ServiceStart", "vd-log-missing");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->error, "Unit vd-log-missing.service not found.");

  // Text output: the level word in its colour, the seconds since start, the message padded to
  // 25 columns, then the fields in name order, each name in the level's colour.
  const std::string debug = "\x1b[37m DEBUG\x1b[0m[";
  const std::string fields = " \x1b[37mcommand\x1b[0m=start \x1b[37mcontext\x1b[0m=service "
                             "\x1b[37mname\x1b[0m=vd-log";
  const std::vector<std::string> want = {
      "Received service start request" + fields,
      "Fetched service list by name: [{vd-log.service log loaded inactive dead  "
      "/org/freedesktop/systemd1/unit/vd_2dlog_2eservice 0  /}]" + fields,
      padded("Service start result: done") + fields,
  };
  ASSERT_TRUE(daemon().WaitForOutput(Process::Stream::kOut, want.back(), Duration(5000)));
  std::vector<std::string> lines = linesFor(daemon(), "vd-log");
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind(debug, 0), 0u);
    EXPECT_EQ(afterPrefix(lines[i]), want[i]);
  }

  // The failure: logged once at error level with the entry's fields, the error as message.
  const std::string error_fields =
      " \x1b[31mcommand\x1b[0m=start \x1b[31mcontext\x1b[0m=service "
      "\x1b[31mname\x1b[0m=vd-log-missing";
  const std::string error_line = "Unit vd-log-missing.service not found." + error_fields;
  ASSERT_TRUE(daemon().WaitForOutput(Process::Stream::kOut, error_line, Duration(5000)));
  lines = linesFor(daemon(), "vd-log-missing");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].rfind("\x1b[31m ERROR\x1b[0m[", 0), 0u) << lines[2];
  EXPECT_EQ(afterPrefix(lines[2]), error_line);
}

TEST_F(DaemonServiceE2E, PeerDroppingTheConnectionDuringAJob) {
  const pid_t pid = daemon().pid();
  ASSERT_GT(idle_threads_, 0);
  ASSERT_TRUE(WaitFor([&] { return ThreadCount(pid) == idle_threads_; }, 10s))
      << ThreadCount(pid) << " threads before the call, " << idle_threads_ << " when idle";

  {
    auto c = connect();
    ASSERT_TRUE(c.ok()) << c.error().text();
    const std::string out = EncodeFrame(kInvokePacket, 1, 1, "/vorrel.Vorrel/ServiceStart") +
                            EncodeFrame(kMessagePacket, 1, 2, request("vd-slow")) +
                            EncodeFrame(kCloseSendPacket, 1, 3, "");
    ASSERT_TRUE((*c)->Write(out).ok());
    // The job runs (for a minute); the call waits for its result.
    ASSERT_TRUE(WaitFor([&] { return activeState("vd-slow") == "activating"; }, 20s));
    EXPECT_GT(ThreadCount(pid), idle_threads_);
  }  // the peer goes away without a word

  // A new connection is served at once, while the job still runs.
  Result<CallReply> status = callOnce("ServiceStatus", "vd-slow");
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(status->record, "\x08\x02\x12\x06"s + "loaded" + "\x1A\x0A"s + "activating" +
                                "\x22\x05"s + "start");
  // Everything the abandoned call started ends well before its job would.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount(pid) == idle_threads_; }, 10s))
      << ThreadCount(pid) << " threads, " << idle_threads_ << " when idle";
  EXPECT_EQ(ThreadNames(pid), *idle_names_);

  // The abandoned call logged why it ended.
  const std::string tail = " \x1b[31mcommand\x1b[0m=start \x1b[31mcontext\x1b[0m=service "
                           "\x1b[31mname\x1b[0m=vd-slow";
  EXPECT_TRUE(daemon().WaitForOutput(Process::Stream::kOut, tail, Duration(5000)));
  std::vector<std::string> errors;
  for (const std::string& line : linesFor(daemon(), "vd-slow")) {
    if (line.rfind("\x1b[31m ERROR", 0) == 0) errors.push_back(afterPrefix(line));
  }
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(linesFor(daemon(), "vd-slow"));
  EXPECT_TRUE(errors[0] == padded("context canceled") + tail ||
              errors[0] == padded("dbus: connection closed by user") + tail)
      << errors[0];

  // The job is still the manager's: stopping it cancels the start.
  Result<CallReply> stop = callOnce("ServiceStop", "vd-slow");
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_EQ(stop->record, kDone);
}

// Invoke, request and CloseSend of one call, written without waiting for the answer.
std::string callBytes(uint64_t stream, const std::string& method, const std::string& name) {
  return EncodeFrame(kInvokePacket, stream, 1, "/vorrel.Vorrel/" + method) +
         EncodeFrame(kMessagePacket, stream, 2, request(name)) +
         EncodeFrame(kCloseSendPacket, stream, 3, "");
}

TEST_F(DaemonServiceE2E, PeerAbortingTheCallFreesTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c.ok()) << c.error().text();
  ASSERT_TRUE((*c)->Write(callBytes(1, "ServiceStart", "vd-slow")).ok());
  ASSERT_TRUE(WaitFor([&] { return activeState("vd-slow") == "activating"; }, 20s));

  // Close aborts the call; the next call on the same connection is answered at once, and
  // nothing at all comes for the aborted stream.
  ASSERT_TRUE((*c)->Write(EncodeFrame(kClosePacket, 1, 4, "")).ok());
  Result<CallReply> next = call(**c, 2, "ServiceStatus", request("vd-slow"));
  ASSERT_TRUE(next.ok()) << next.error().text();
  EXPECT_EQ(next->record, "\x08\x02\x12\x06"s + "loaded" + "\x1A\x0A"s + "activating" +
                              "\x22\x05"s + "start");

  Result<CallReply> stop = call(**c, 3, "ServiceStop", request("vd-slow"));
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_EQ(stop->record, kDone);
}

TEST_F(DaemonServiceE2E, CallsOnTwoConnectionsForOneUnitGetTheirOwnResults) {
  auto a = connect();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE((*a)->Write(callBytes(1, "ServiceStart", "vd-slow")).ok());
  ASSERT_TRUE(WaitFor([&] { return activeState("vd-slow") == "activating"; }, 20s));

  // The stop job replaces the running start job: the stop is done, the start canceled.
  Result<CallReply> stop = callOnce("ServiceStop", "vd-slow");
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  EXPECT_EQ(stop->record, kDone);
  Result<WirePacket> reply = ReadPacket(**a);
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->kind, kMessagePacket);
  EXPECT_EQ(reply->stream, 1u);
  EXPECT_EQ(reply->data, "\x08\x01\x12\x08"s + "Canceled");
  Result<WirePacket> close = ReadPacket(**a);
  ASSERT_TRUE(close.ok()) << close.error().text();
  EXPECT_EQ(close->kind, kCloseSendPacket);
}

// A daemon of its own, with the given system bus address, run through `wrapper`.
Result<Daemon> startOther(const std::string& bus_address, const TempDir& dir,
                          std::vector<std::string> wrapper) {
  return StartInsecureDaemon({daemonEnv(bus_address), dir.path(), std::move(wrapper)});
}

TEST_F(DaemonServiceE2E, UnreachableBus) {
  // Not root: the bus's own error. The folder must be open to the unprivileged daemon, or the
  // error would be a permission one.
  TempDir open_dir;
  ASSERT_EQ(::chmod(open_dir.path().c_str(), 0755), 0);
  const std::string nothing = open_dir.Path("nothing");
  const std::vector<std::string> unprivileged = {
      "setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
      "--clear-groups"};
  {
    Result<Daemon> d = startOther("unix:path=" + nothing, open_dir,
                                  ::geteuid() == 0 ? unprivileged : std::vector<std::string>{});
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto c = connect(d->port);
    ASSERT_TRUE(c.ok()) << c.error().text();
    uint64_t stream = 1;
    for (const char* method : {"ServiceStatus", "ServiceStart", "ServiceRestart"}) {
      SCOPED_TRACE(method);
      Result<CallReply> r =
          CallUnary(**c, stream++, "/vorrel.Vorrel/"s + method, request("vd-ok"));
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->code, 0u);
      EXPECT_EQ(r->error, "dial unix " + nothing + ": connect: no such file or directory");
    }
    EXPECT_EQ(d->process->Output(Process::Stream::kErr), "");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the fallback of a root daemon needs root";

  // Root, with no manager behind /run/systemd/private: the private socket's error is the one
  // reported, not the bus's.
  const std::string ns = "mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd";
  const std::vector<std::string> no_private = {
      "unshare", "-m", "--propagation", "private", "sh", "-c", ns + " && exec \"$0\" \"$@\""};
  {
    Result<Daemon> d = startOther("unix:path=" + nothing, open_dir, no_private);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto c = connect(d->port);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Result<CallReply> r = call(**c, 1, "ServiceStatus", request("vd-ok"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->error, "dial unix /run/systemd/private: connect: no such file or directory");
    EXPECT_EQ(d->process->Output(Process::Stream::kErr), "");
  }

  // Root, with the fixture's manager behind /run/systemd/private: the calls reach it there.
  const std::vector<std::string> with_private = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      ns + " && touch /run/systemd/private && mount --bind " + fixture_->dir() +
          "/run/systemd/private /run/systemd/private && exec \"$0\" \"$@\""};
  {
    Result<Daemon> d = startOther("unix:path=" + nothing, open_dir, with_private);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto c = connect(d->port);
    ASSERT_TRUE(c.ok()) << c.error().text();
    Result<CallReply> r = CallUnary(**c, 1, "/vorrel.Vorrel/ServiceRestart", request("vd-ok"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->record, kDone) << r->error;
    r = CallUnary(**c, 2, "/vorrel.Vorrel/ServiceStatus", request("vd-ok"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->record, kLoadedActiveRunning) << r->error;
    r = CallUnary(**c, 3, "/vorrel.Vorrel/ServiceStop", request("vd-ok"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->record, kDone) << r->error;
    EXPECT_EQ(d->process->Output(Process::Stream::kErr), "");
  }
}

}  // namespace
}  // namespace vorrel::testing
