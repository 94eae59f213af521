#include "tests/ctl/fleet.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "tests/util/rpc_client.h"

namespace vorrel::testing {

Result<std::unique_ptr<FleetPki>> FleetPki::Make() {
  std::unique_ptr<FleetPki> pki(new FleetPki());
  const std::string script = std::string(VORREL_SOURCE_DIR) + "/scripts/pki.sh";
  for (const std::string& dir : {pki->dir_.path(), pki->dir_.Path("other")}) {
    RunOptions o({"bash", script, "init", dir});
    // The vorrelctl of this build makes the certificates.
    o.env = EnvironWithout({"VORRELCTL"});
    o.env->push_back("VORRELCTL=" + VorrelctlBinary());
    auto r = RunProgram(o);
    if (!r.ok()) return std::move(r).error();
    if (!r->status.exited || r->status.code != 0) {
      return Error("pki.sh init " + dir + " failed: " + r->out + r->err);
    }
  }
  return pki;
}

std::string VorrelctlBinary() { return VORRELCTL_BINARY_PATH; }

CtlRun RunVorrelctl(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  RunOptions o;
  o.argv = {VorrelctlBinary()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.timeout = Duration(60000);
  auto r = RunProgram(o);
  CtlRun out;
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return out;
  }
  EXPECT_FALSE(r->timed_out);
  out.code = r->status.exited ? r->status.code : 128 + r->status.signal;
  out.out = r->out;
  out.err = r->err;
  return out;
}

Result<std::unique_ptr<Fleet>> Fleet::Start(size_t size, const FleetOptions& options) {
  std::unique_ptr<Fleet> fleet(new Fleet());
  fleet->address_ = options.address;
  auto launch = [&](Member& m) -> Status {
    m.port = FreeLoopbackPort();
    if (m.port <= 0) return Error("no free loopback port");
    RunOptions opts({VorrelBinary(), "--address", options.address, "--port", std::to_string(m.port),
                     "--ca", options.ca, "--cert", options.cert, "--key", options.key,
                     "--loglevel", options.loglevel, "--config",
                     options.config.empty() ? fleet->dir_.Path("none.toml") : options.config});
    if (!options.env.empty()) opts.env = options.env;
    opts.cwd = fleet->dir_.path();
    auto p = Process::Start(opts);
    if (!p.ok()) return std::move(p).error();
    m.process = std::move(*p);
    return OkStatus();
  };
  fleet->daemons_.resize(size);
  for (Member& m : fleet->daemons_) VORREL_RETURN_IF_ERROR(launch(m));
  for (Member& m : fleet->daemons_) {
    for (int attempt = 0;; ++attempt) {
      if (m.process->WaitForOutput(Process::Stream::kOut, "Starting vorrel on", Duration(20000))) {
        break;
      }
      std::string output = m.process->Output(Process::Stream::kOut) +
                           m.process->Output(Process::Stream::kErr);
      if (attempt == 2) return Error("a daemon of the fleet did not start: " + output);
      m.process.reset();
      VORREL_RETURN_IF_ERROR(launch(m));
    }
  }
  return fleet;
}

Fleet::~Fleet() {
  // Process's destructor kills by pid and reaps.
  daemons_.clear();
}

std::string Fleet::Target(size_t i) const {
  return address_ + ":" + std::to_string(daemons_[i].port);
}

std::string Fleet::HostList() const {
  std::string out;
  for (size_t i = 0; i < daemons_.size(); ++i) {
    if (i > 0) out += ',';
    out += Target(i);
  }
  return out;
}

int Fleet::IndexOfPort(int port) const {
  for (size_t i = 0; i < daemons_.size(); ++i) {
    if (daemons_[i].port == port) return static_cast<int>(i);
  }
  return -1;
}

Status Fleet::Stop(size_t i) {
  Process& p = *daemons_[i].process;
  p.Kill(SIGTERM);
  if (!p.Wait(Duration(10000)).has_value()) return Error("daemon did not stop within 10 s");
  return OkStatus();
}

std::string ReadProcFile(const std::string& path) {
  // Plain reads: a process that ends while its file is read fails the read with ESRCH, which
  // a stream would turn into an exception.
  std::string out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long child = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(static_cast<pid_t>(child));
  }
  ::closedir(d);
  return out;
}

std::string CommandName(pid_t pid) {
  std::string name = ReadProcFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace vorrel::testing
