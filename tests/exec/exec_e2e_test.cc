// Exec as a peer meets it: the built daemon in insecure mode on a free loopback port, real
// programs, and the test speaking the frame protocol over TLS itself. The records are built
// and read with the Protocol Buffers library's generated classes for vorrel/agent.proto.
//
// The test process is a child subreaper, so that whatever a program started and left behind
// becomes its child: a process the daemon should have stopped either is gone or shows up
// here, and is reaped here, never by someone else out of sight.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "tests/util/rpc_client.h"
#include "tests/util/test_util.h"
#include "tls/testing/tls_client.h"
#include "vorrel/agent.pb.h"

namespace vorrel::testing {
namespace {

using tls::testing::TlsClient;

constexpr char kExecPath[] = "/vorrel.Agent/Exec";
constexpr Duration kBound{20000};

// What one blocked call may add to the daemon's RSS. Under the sanitizers freed blocks are
// held back (quarantined) instead of being reused, so every buffer of the few megabytes sent
// before the peer's window closed still counts; the bound there is only a sanity check.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssBoundKiB = 64 * 1024;
#else
constexpr long kRssBoundKiB = 1024;
#endif

std::string startRecord(const ExecStart& start) {
  ExecRequest r;
  *r.mutable_start() = start;
  return r.SerializeAsString();
}

std::string stdinRecord(std::string_view data) {
  ExecRequest r;
  r.set_stdin(std::string(data));
  return r.SerializeAsString();
}

ExecStart program(std::string name, std::vector<std::string> args) {
  ExecStart s;
  s.set_program(std::move(name));
  for (std::string& a : args) s.add_args(std::move(a));
  return s;
}

// A shell script, as `sh -c SCRIPT`.
ExecStart script(std::string text) { return program("sh", {"-c", std::move(text)}); }

// What the daemon sent on one Exec call.
struct Collected {
  std::string out;
  std::string err;
  std::vector<size_t> record_sizes;
  std::optional<ExecExit> exit;
  // The call ended with an Error packet instead.
  std::optional<std::string> error;
};

// Reads the call's packets up to its CloseSend (or Error), checking their order: output
// records, one exit record, CloseSend.
Result<Collected> collect(StreamCall& call, Collected got = {}) {
  for (;;) {
    Result<WirePacket> p = call.Next();
    if (!p.ok()) return std::move(p).error();
    if (p->kind == kErrorPacket) {
      if (got.exit) return Error("error after the exit record");
      got.error = p->data.size() >= 8 ? p->data.substr(8) : p->data;
      return got;
    }
    if (p->kind == kCloseSendPacket) {
      if (!got.exit) return Error("CloseSend without an exit record");
      return got;
    }
    if (p->kind != kMessagePacket) return Error("packet kind " + std::to_string(p->kind));
    if (got.exit) return Error("record after the exit record");
    ExecEvent event;
    if (!event.ParseFromString(p->data)) return Error("not an ExecEvent");
    if (event.has_exit()) {
      got.exit = event.exit();
      continue;
    }
    if (!event.has_output()) return Error("empty ExecEvent");
    got.record_sizes.push_back(event.output().data().size());
    (event.output().stream() == STDERR ? got.err : got.out) += event.output().data();
  }
}

// A file of /proc/PID/, empty once the process is gone (a read then fails with ESRCH).
std::string procFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return n == 0 ? out : "";
    out.append(buf, static_cast<size_t>(n));
  }
}

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char processState(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

pid_t parentOf(pid_t pid) {
  const std::string stat = procFile(pid, "stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Gone for good: no /proc entry, or an orphan that ended as our (the subreaper's) zombie and
// is reaped here.
bool gone(pid_t pid) {
  int status;
  if (::waitpid(pid, &status, WNOHANG) == pid) return true;
  return processState(pid) == 0;
}

// The daemon's child processes, and which of them are zombies.
std::vector<pid_t> childrenOf(pid_t parent, bool zombies_only) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parentOf(pid) != parent) continue;
    if (zombies_only && processState(pid) != 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

long rssKiB(pid_t pid) {
  std::istringstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string wchanOf(pid_t pid) { return procFile(pid, "wchan"); }

// The leading decimal numbers of `text`, one a line.
std::vector<pid_t> pidsIn(const std::string& text, size_t n) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  std::string line;
  while (out.size() < n && std::getline(in, line)) out.push_back(std::stoi(line));
  return out;
}

class Exec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    dir_ = new TempDir();
    DaemonOptions options;
    options.cwd = dir_->path();
    options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "VORREL_TEST_MARK=daemon"};
    // Under the sanitizers the daemon reports as the test does.
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) options.env.push_back(std::string(name) + "=" + value);
    }
    Result<Daemon> d = StartInsecureDaemon(options);
    ASSERT_TRUE(d.ok()) << d.error().text();
    daemon_ = new Daemon(std::move(*d));
  }
  static void TearDownTestSuite() {
    if (daemon_ != nullptr) {
      daemon_->process->Kill(SIGTERM);
      EXPECT_TRUE(daemon_->process->Wait(kBound).has_value());
      const std::string& err = daemon_->process->Output(Process::Stream::kErr);
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    delete daemon_;
    daemon_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(daemon_, nullptr); }
  void TearDown() override {
    // Nothing a test ran is left as the daemon's zombie.
    EXPECT_TRUE(WaitFor([] { return childrenOf(pid(), true).empty(); }, kBound));
  }

  static pid_t pid() { return daemon_->process->pid(); }

  std::unique_ptr<TlsClient> connect() {
    Result<std::unique_ptr<TlsClient>> c = ConnectToDaemon(daemon_->port, kBound);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Runs `start` to its end with `input` as standard input (when given) on a new connection.
  Collected run(const ExecStart& start, std::optional<std::vector<std::string>> input = {}) {
    auto client = connect();
    if (client == nullptr) return {};
    StreamCall call(*client, 1);
    ExecStart s = start;
    s.set_stdin(input.has_value());
    EXPECT_TRUE(call.Invoke(kExecPath).ok());
    EXPECT_TRUE(call.Send(startRecord(s)).ok());
    for (const std::string& piece : input.value_or(std::vector<std::string>{})) {
      EXPECT_TRUE(call.Send(stdinRecord(piece)).ok());
    }
    EXPECT_TRUE(call.CloseSend().ok());
    Result<Collected> got = collect(call);
    EXPECT_TRUE(got.ok()) << got.error().text();
    return got.ok() ? *got : Collected{};
  }

  static TempDir* dir_;
  static Daemon* daemon_;
};

TempDir* Exec::dir_ = nullptr;
Daemon* Exec::daemon_ = nullptr;

TEST_F(Exec, FailedProgramsShowTheirOutputAndExitStatus) {
  Collected got = run(script("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "out\nerr\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exit->status_case(), ExecExit::kExitStatus);
  EXPECT_EQ(got.exit->exit_status(), 3);
  EXPECT_EQ(got.exit->signal_name(), "");
  EXPECT_FALSE(got.exit->timed_out());
  EXPECT_FALSE(got.exit->truncated());
  EXPECT_EQ(got.exit->output_bytes(), 8u);

  ExecStart apart = script("echo out; echo err >&2; exit 0");
  apart.set_separate_stderr(true);
  got = run(apart);
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "out\n");
  EXPECT_EQ(got.err, "err\n");
  EXPECT_EQ(got.exit->exit_status(), 0);
  EXPECT_EQ(got.exit->status_case(), ExecExit::kExitStatus);
}

TEST_F(Exec, OutputThatComesLateOrAfterTheProgramEndedStreamsAndSilentProgramsEnd) {
  // Nothing for a while, then a line; then a background child that holds the output after the
  // program itself has ended and writes to it only then.
  Collected got = run(script("sleep 0.2; echo late; (sleep 0.2; echo after) & exit 4"));
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "late\nafter\n");
  EXPECT_EQ(got.exit->exit_status(), 4);
  EXPECT_EQ(got.exit->output_bytes(), 11u);

  ExecStart apart = script("sleep 0.2; echo err >&2");
  apart.set_separate_stderr(true);
  got = run(apart);
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "err\n");

  // No output at all: closed at once while the program runs on, or never written.
  got = run(script("exec >&- 2>&-; sleep 0.2; exit 5"));
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.exit->exit_status(), 5);
  EXPECT_EQ(got.exit->output_bytes(), 0u);
  got = run(program("/bin/true", {}));
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.exit->exit_status(), 0);
}

TEST_F(Exec, ASignalEndsTheProgram) {
  Collected got = run(script("echo before; kill -SEGV $$"));
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, "before\n");
  EXPECT_EQ(got.exit->status_case(), ExecExit::kSignal);
  EXPECT_EQ(got.exit->signal(), SIGSEGV);
  EXPECT_EQ(got.exit->signal_name(), "SEGV");
}

TEST_F(Exec, EnvironmentAndWorkingDirectory) {
  ExecStart s = script("echo \"$VORREL_TEST_MARK $EXTRA\"; pwd");
  ExecEnv* e = s.add_env();
  e->set_name("EXTRA");
  e->set_value("first");
  e = s.add_env();
  e->set_name("EXTRA");
  e->set_value("second");
  s.set_cwd("/");
  Collected got = run(s);
  EXPECT_EQ(got.out, "daemon second\n/\n");
}

TEST_F(Exec, AProgramThatCannotStartIsAnError) {
  struct Row {
    ExecStart start;
    std::string error;
  };
  ExecStart bad_env = program("/bin/true", {});
  bad_env.add_env()->set_name("A=B");
  const Row rows[] = {
      {program("vorrel-no-such-program", {}),
       "exec: \"vorrel-no-such-program\": executable file not found in $PATH"},
      {program("/nonexistent/prog", {}), "fork/exec /nonexistent/prog: no such file or directory"},
      {bad_env, "exec: invalid environment variable name \"A=B\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Collected got = run(row.start);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(*got.error, row.error);
  }
}

TEST_F(Exec, OutputStreamsWhileTheProgramRuns) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  StreamCall call(*client, 1);
  ExecStart s = script("echo first; read line; echo \"got $line\"");
  s.set_stdin(true);
  ASSERT_TRUE(call.Invoke(kExecPath).ok());
  ASSERT_TRUE(call.Send(startRecord(s)).ok());
  // The program is waiting for its input, which has not been sent yet.
  Result<WirePacket> first = call.Next();
  ASSERT_TRUE(first.ok()) << first.error().text();
  ExecEvent event;
  ASSERT_TRUE(event.ParseFromString(first->data));
  EXPECT_EQ(event.output().data(), "first\n");
  ASSERT_TRUE(call.Send(stdinRecord("go\n")).ok());
  ASSERT_TRUE(call.CloseSend().ok());
  Result<Collected> rest = collect(call);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(rest->out, "got go\n");
  EXPECT_EQ(rest->exit->exit_status(), 0);
}

TEST_F(Exec, StandardInput) {
  std::string large;
  for (int i = 0; large.size() < 1000000; ++i) large += std::to_string(i) + "\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < large.size(); at += 32768) pieces.push_back(large.substr(at, 32768));
  struct Row {
    const char* name;
    ExecStart start;
    std::optional<std::vector<std::string>> input;
    std::string out;
  };
  const Row rows[] = {
      {"none: /dev/null", program("cat", {}), std::nullopt, ""},
      {"zero bytes", program("cat", {}), std::vector<std::string>{}, ""},
      {"small", program("cat", {}), std::vector<std::string>{"hello, ", "world\n"}, "hello, world\n"},
      {"many packets", script("wc -c; sha256sum"), pieces, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Collected got = run(row.start, row.input);
    ASSERT_TRUE(got.exit.has_value());
    EXPECT_EQ(got.exit->exit_status(), 0);
    if (std::string(row.name) == "many packets") {
      // wc reads everything; sha256sum then sees the end of input.
      EXPECT_EQ(got.out.substr(0, got.out.find('\n')), std::to_string(large.size()));
    } else {
      EXPECT_EQ(got.out, row.out);
    }
  }
}

TEST_F(Exec, OutputBytesNeedNotBeText) {
  Collected got = run(program("printf", {"a\\377\\376\\000b"}));
  EXPECT_EQ(got.out, std::string("a\xFF\xFE\0b", 5));
  EXPECT_EQ(got.exit->exit_status(), 0);
}

TEST_F(Exec, OutputIsCutAtTheLimitAndTheRestDrained) {
  ExecStart s = program("head", {"-c", "300000", "/dev/zero"});
  s.set_max_output(1000);
  Collected got = run(s);
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_EQ(got.out, std::string(1000, '\0'));
  EXPECT_TRUE(got.exit->truncated());
  EXPECT_EQ(got.exit->output_bytes(), 300000u);
  EXPECT_EQ(got.exit->exit_status(), 0);

  // Records are never larger than 32 KiB.
  got = run(program("head", {"-c", "300000", "/dev/zero"}));
  EXPECT_EQ(got.out.size(), 300000u);
  EXPECT_FALSE(got.exit->truncated());
  for (size_t n : got.record_sizes) EXPECT_LE(n, 32768u);
}

// A program that starts a child and prints both process IDs, then waits.
ExecStart parentAndChild() { return script("echo $$; sleep 1000 & echo $!; wait"); }

// Starts parentAndChild on `call` and returns the two process IDs.
std::vector<pid_t> startParentAndChild(StreamCall& call, ExecStart s) {
  EXPECT_TRUE(call.Invoke(kExecPath).ok());
  EXPECT_TRUE(call.Send(startRecord(s)).ok());
  std::string out;
  while (std::count(out.begin(), out.end(), '\n') < 2) {
    Result<WirePacket> p = call.Next();
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return {};
    ExecEvent event;
    EXPECT_TRUE(event.ParseFromString(p->data));
    out += event.output().data();
  }
  return pidsIn(out, 2);
}

TEST_F(Exec, TheWholeGroupIsStoppedWhenTheCallIsAbandoned) {
  enum class How { kTimeLimit, kClose, kDisconnect, kNewerInvoke };
  struct Row {
    const char* name;
    How how;
    // The program has ended, and its child holds the output open.
    bool orphan = false;
  };
  const Row rows[] = {
      {"time limit", How::kTimeLimit},
      {"Close", How::kClose},
      {"disconnect", How::kDisconnect},
      {"newer Invoke", How::kNewerInvoke},
      {"Close, program ended, child holds the output", How::kClose, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto client = connect();
    ASSERT_NE(client, nullptr);
    StreamCall call(*client, 1);
    ExecStart s = row.orphan ? script("echo $$; sleep 1000 & echo $!") : parentAndChild();
    if (row.how == How::kTimeLimit) s.set_timeout_ms(300);
    std::vector<pid_t> pids = startParentAndChild(call, s);
    ASSERT_EQ(pids.size(), 2u);
    switch (row.how) {
      case How::kTimeLimit: {
        Result<Collected> got = collect(call);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(got->exit->timed_out());
        EXPECT_EQ(got->exit->signal_name(), "TERM");
        break;
      }
      case How::kClose:
        ASSERT_TRUE(call.Close().ok());
        break;
      case How::kDisconnect:
        client.reset();
        break;
      case How::kNewerInvoke: {
        // The newer call is answered once the abandoned one has ended.
        Result<CallReply> info = CallUnary(*client, 3, "/vorrel.Agent/Info", "");
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_TRUE(info->ok);
        break;
      }
    }
    for (pid_t p : pids) {
      EXPECT_TRUE(WaitFor([p] { return gone(p); }, kBound)) << "process " << p << " left";
    }
  }
}

TEST_F(Exec, SigkillFollowsAfterTheGracePeriod) {
  ExecStart s = script("trap '' TERM; echo $$; sleep 1000");
  s.set_timeout_ms(200);
  s.set_grace_ms(200);
  Collected got = run(s);
  ASSERT_TRUE(got.exit.has_value());
  EXPECT_TRUE(got.exit->timed_out());
  EXPECT_EQ(got.exit->signal_name(), "KILL");
  EXPECT_GE(got.exit->duration_us(), 400000u);
  EXPECT_TRUE(WaitFor([&] { return gone(pidsIn(got.out, 1)[0]); }, kBound));
}

TEST_F(Exec, KeepRunningLeavesTheProgramRunning) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  StreamCall call(*client, 1);
  ExecStart s = parentAndChild();
  s.set_keep_running(true);
  std::vector<pid_t> pids = startParentAndChild(call, s);
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_TRUE(call.Close().ok());
  // The daemon says when it has seen the call go and left the program alone.
  ASSERT_TRUE(daemon_->process->WaitForOutput(
      Process::Stream::kOut, "Call abandoned, program " + std::to_string(pids[0]) + " left running",
      kBound));
  for (pid_t p : pids) {
    const char state = processState(p);
    EXPECT_TRUE(state != 0 && state != 'Z') << "process " << p << " state " << state;
  }
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) EXPECT_TRUE(WaitFor([p] { return gone(p); }, kBound));
}

TEST_F(Exec, APeerThatStopsReadingBlocksTheProgramNotTheDaemonsMemory) {
  // One run first, so that what every call allocates once is counted in the baseline.
  run(program("/bin/true", {}));
  const long before = rssKiB(pid());
  auto client = connect();
  ASSERT_NE(client, nullptr);
  StreamCall call(*client, 1);
  ASSERT_TRUE(call.Invoke(kExecPath).ok());
  ASSERT_TRUE(call.Send(startRecord(program("yes", {std::string(1000, 'y')}))).ok());
  std::vector<pid_t> children;
  ASSERT_TRUE(WaitFor([&] { return (children = childrenOf(pid(), false)).size() == 1; }, kBound));
  // Nothing is read here: the program ends up waiting for room in its pipe.
  ASSERT_TRUE(WaitFor([&] { return wchanOf(children[0]).ends_with("pipe_write"); }, kBound))
      << wchanOf(children[0]);
  const long during = rssKiB(pid());
  EXPECT_LT(during - before, kRssBoundKiB)
      << "before " << before << " KiB, during " << during << " KiB";
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return gone(children[0]); }, kBound));
}

// A daemon from before the Agent service answers Exec as any unknown method, which is what a
// peer tells such a host by.
TEST(ExecBeforeTheAgentService, IsAnUnknownRpc) {
  Result<std::unique_ptr<Process>> daemon = Error("not started");
  int port = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreeLoopbackPort();
    daemon = Process::Start(RunOptions({VORREL_ONLY_DAEMON, std::to_string(port)}));
    ASSERT_TRUE(daemon.ok()) << daemon.error().text();
    if ((*daemon)->WaitForOutput(Process::Stream::kOut, "Starting vorrel on", kBound)) break;
  }
  Result<std::unique_ptr<TlsClient>> client = ConnectToDaemon(port, kBound);
  ASSERT_TRUE(client.ok()) << client.error().text();
  StreamCall call(**client, 1);
  ASSERT_TRUE(call.Invoke(kExecPath).ok());
  ASSERT_TRUE(call.Send(startRecord(program("/bin/true", {}))).ok());
  Result<Collected> got = collect(call);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->error.has_value());
  EXPECT_EQ(*got->error, "protocol error: unknown rpc: \"/vorrel.Agent/Exec\"");
  (*daemon)->Kill(SIGKILL);
  EXPECT_TRUE((*daemon)->Wait(kBound).has_value());
}

// Info lives beside Exec in the Agent service; in the insecure configuration nobody presents a
// certificate, so the caller has no identity.
TEST_F(Exec, InfoDescribesTheHostAndAnAnonymousCaller) {
  auto client = connect();
  ASSERT_NE(client, nullptr);
  Result<CallReply> reply = CallUnary(*client, 1, "/vorrel.Agent/Info", "");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_TRUE(reply->ok) << reply->error;
  InfoResponse info;
  ASSERT_TRUE(info.ParseFromString(reply->record));
  Result<RunResult> uname = RunProgram({"uname", "-sr"});
  ASSERT_TRUE(uname.ok());
  EXPECT_EQ(info.kernel() + "\n", uname->out);
  Result<RunResult> host = RunProgram({"hostname"});
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(info.hostname() + "\n", host->out);
  EXPECT_GT(info.uptime_s(), 0u);
  EXPECT_EQ(info.identity(), "");
  EXPECT_EQ(info.fingerprint(), "");
  ASSERT_EQ(info.features_size(), 2);
  EXPECT_EQ(info.features(0), "exec");
  EXPECT_EQ(info.features(1), "files");
}

}  // namespace
}  // namespace vorrel::testing
