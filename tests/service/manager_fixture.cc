#include "tests/service/manager_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

using namespace std::chrono_literals;

// Waits for `pid` to end within `limit`; kills it at the limit. Returns its wait status.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool done = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return status;
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls.
void redirect(int fd0, int fd1, int fd2) {
  if (fd0 >= 0) ::dup2(fd0, 0);
  if (fd1 >= 0) ::dup2(fd1, 1);
  if (fd2 >= 0) ::dup2(fd2, 2);
}

// In the child between fork and exec: the child gets SIGTERM when the thread that started it
// ends, so that a test run killed from outside (a ctest timeout, an interrupted benchmark)
// leaves no bus or manager behind. The setting survives the exec of unshare, sh and env that
// end in the manager, none of which forks on the way.
void dieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Result<std::unique_ptr<ManagerFixture>> ManagerFixture::Start(const Units& units) {
  std::unique_ptr<ManagerFixture> f(new ManagerFixture());
  Status s = f->start(units);
  if (!s.ok()) return s.error();
  return f;
}

ManagerFixture::~ManagerFixture() { stop(); }

dbus::ConnectOptions ManagerFixture::Options(uid_t euid, std::string address) const {
  dbus::ConnectOptions o;
  std::string addr = address.empty() ? bus_address() : std::move(address);
  o.lookup_env = [addr](const std::string& name) -> std::optional<std::string> {
    if (name == "DBUS_SYSTEM_BUS_ADDRESS") return addr;
    return std::nullopt;
  };
  o.uid = ::getuid();
  o.euid = euid;
  // Never the host's own manager: a test that reaches the fallback reaches nothing, unless
  // it points the fallback at the fixture's private socket itself.
  o.fallback_address = "unix:path=" + dir_ + "/no-private-socket";
  return o;
}

// Two user managers of the same user on one host make each other exit, and several builds of
// this project may run their tests at once. A bound abstract socket is the host-wide lock:
// the kernel releases it when the holder exits, however it exits, and it leaves no file.
Status ManagerFixture::lockHost() {
  lock_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock_fd_ < 0) return Error::FromErrno("socket", errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  static constexpr char kName[] = "vorrel-test-systemd-user-manager";
  std::memcpy(sa.sun_path + 1, kName, sizeof(kName) - 1);
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof(kName));
  bool locked = WaitFor(
      [&] { return ::bind(lock_fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0; }, 600s);
  if (!locked) return Error("another test's systemd user manager held the host for 10 minutes");
  return OkStatus();
}

Status ManagerFixture::start(const Units& units) {
  if (Status s = lockHost(); !s.ok()) return s;
  char tmpl[] = "/tmp/vorrel-svc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::FromErrno("mkdtemp", errno);
  dir_ = tmpl;
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/cfg/systemd/user", ec);
  std::filesystem::create_directories(dir_ + "/run", ec);
  if (ec) return Error("create fixture directories: " + ec.message());
  ::chmod((dir_ + "/run").c_str(), 0700);
  for (const auto& [name, text] : units) {
    std::ofstream out(dir_ + "/cfg/systemd/user/" + name);
    out << text;
    if (!out) return Error("write unit file " + name);
  }

  // The private bus.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  std::vector<std::string> bus_args = {"dbus-daemon", "--session",
                                       "--address=unix:path=" + dir_ + "/bus", "--nofork",
                                       "--print-address=1", "--print-pid=1"};
  std::vector<char*> bus_argv = argvOf(bus_args);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t first = ::fork();
  if (first < 0) return Error::FromErrno("fork", errno);
  if (first == 0) {
    dieWithParent(parent);
    redirect(devnull, out[1], devnull);
    ::execvp(bus_argv[0], bus_argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::count(printed.begin(), printed.end(), '\n') < 2) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The bus stays in the foreground: it is this process's child, stopped and reaped by pid.
  bus_pid_ = first;
  size_t nl = printed.find('\n');
  if (nl == std::string::npos || std::count(printed.begin(), printed.end(), '\n') < 2 ||
      std::atoi(printed.c_str() + nl + 1) != first) {
    ::close(devnull);
    return Error("dbus-daemon did not print its address and pid: " + printed);
  }

  // The manager, in a mount namespace of its own.
  const std::string script =
      "mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd && "
      "mkdir -p /run/systemd/system && exec env XDG_RUNTIME_DIR=" + dir_ + "/run XDG_CONFIG_HOME=" +
      dir_ + "/cfg DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/bus /lib/systemd/systemd --user";
  std::vector<std::string> mgr_args = {"unshare", "-m", "--propagation", "private",
                                       "sh", "-c", script};
  std::vector<char*> mgr_argv = argvOf(mgr_args);
  const std::string log_path = dir_ + "/manager.log";
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  manager_pid_ = ::fork();
  if (manager_pid_ < 0) {
    ::close(devnull);
    ::close(log);
    return Error::FromErrno("fork", errno);
  }
  if (manager_pid_ == 0) {
    dieWithParent(parent);
    ::setsid();
    redirect(devnull, log, log);
    ::execvp(mgr_argv[0], mgr_argv.data());
    ::_exit(127);
  }
  ::close(devnull);
  ::close(log);

  auto alive = [this] {
    int status;
    if (::waitpid(manager_pid_, &status, WNOHANG) == manager_pid_) {
      manager_pid_ = -1;
      return false;
    }
    return true;
  };
  // One connection to the user bus socket starts the user bus service by socket activation;
  // once it runs, the manager joins the fixture's bus. The socket file appears at bind time,
  // a moment before the manager listens, so the connection is retried until it is accepted.
  const std::string user_bus = dir_ + "/run/bus";
  auto activate = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, user_bus.c_str(), sizeof(sa.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    return ok;
  };
  if (!WaitFor([&] { return !alive() || activate(); }, 20s) || manager_pid_ < 0) {
    return Error("systemd --user did not open its user bus socket: " + readFile(log_path));
  }
  const std::vector<std::string> probe = {
      "busctl", "--address=unix:path=" + dir_ + "/bus", "call", "org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", "s",
      "org.freedesktop.systemd1"};
  auto answers = [&] {
    RunOptions o(probe);
    o.timeout = 5s;
    Result<RunResult> r = RunProgram(o);
    return r.ok() && r->status.exited && r->status.code == 0;
  };
  if (!WaitFor([&] { return !alive() || answers(); }, 30s) ||
      manager_pid_ < 0) {
    return Error("the manager did not appear on the bus: " + readFile(log_path));
  }
  return OkStatus();
}

void ManagerFixture::stop() {
  // The manager stops its units on SIGTERM and exits; its namespace goes with it.
  if (manager_pid_ > 0) {
    ::kill(manager_pid_, SIGTERM);
    reap(manager_pid_, 20s);
    manager_pid_ = -1;
  }
  if (bus_pid_ > 0) {
    ::kill(bus_pid_, SIGTERM);
    reap(bus_pid_, 10s);
    bus_pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace vorrel::testing
