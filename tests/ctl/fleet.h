#pragma once

// A fleet of real daemons on loopback for vorrelctl's end-to-end tests and benchmark: each
// daemon is the built `vorrel` on 127.0.0.1 and a port of its own, with mutual TLS from one
// test CA. Certificates come from scripts/pki.sh in a temporary folder: DIR/ca.crt,
// vorrel.crt/.key and client.crt/.key, and a second CA with its own server and client in
// DIR/other/. Every wait is bounded; daemons are stopped by pid. One thread per fleet.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/util/test_util.h"

namespace vorrel::testing {

// The certificates of the fleet, made once.
class FleetPki {
 public:
  static Result<std::unique_ptr<FleetPki>> Make();
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  const std::string& dir() const { return dir_.path(); }

 private:
  FleetPki() = default;
  TempDir dir_;
};

struct FleetOptions {
  // The daemons' certificate files: server certificate, key and the CA their clients must
  // chain to.
  std::string ca;
  std::string cert;
  std::string key;
  // The daemons' whole environment; empty means this process's.
  std::vector<std::string> env;
  std::string loglevel = "info";
  // The daemons' configuration file (for the keys the command line has no flag for); empty
  // means none.
  std::string config;
  // The loopback address the daemons listen on, as the daemon's --address takes it
  // ("[::1]" for IPv6).
  std::string address = "127.0.0.1";
};

class Fleet {
 public:
  // Starts `size` daemons at once, then waits (bounded) until each has logged its start-up
  // line; a daemon whose port was taken in between is started again on another.
  static Result<std::unique_ptr<Fleet>> Start(size_t size, const FleetOptions& options);
  // Kills every daemon still running (SIGKILL by pid) and reaps it.
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  size_t size() const { return daemons_.size(); }
  int port(size_t i) const { return daemons_[i].port; }
  pid_t pid(size_t i) const { return daemons_[i].process->pid(); }
  // "ADDRESS:PORT" of daemon i.
  std::string Target(size_t i) const;
  // Every daemon's target, comma-separated, for -H.
  std::string HostList() const;
  // The index of the daemon on `port`, or -1.
  int IndexOfPort(int port) const;

  // Stops daemon i: SIGTERM by pid, then a bounded wait for its end.
  Status Stop(size_t i);

 private:
  struct Member {
    std::unique_ptr<Process> process;
    int port = 0;
  };
  Fleet() = default;
  std::vector<Member> daemons_;
  std::string address_;
  TempDir dir_;
};

// The whole of a /proc file, or empty when it cannot be read (the process has gone).
std::string ReadProcFile(const std::string& path);
// The pids of the processes whose parent is `pid` (from /proc).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The command name of `pid` (/proc/PID/comm), or empty when it is gone.
std::string CommandName(pid_t pid);

// The built vorrelctl.
std::string VorrelctlBinary();

// How a run of vorrelctl ended: its exit status (128 + N for signal N) and what it printed.
struct CtlRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the built vorrelctl with `args` in the environment `env`, bounded by 60 s; a run that
// cannot start or does not end in time is a test failure.
CtlRun RunVorrelctl(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace vorrel::testing
