#pragma once

// A private bus and a real systemd user manager for the service tests and the benchmark.
// Start() makes a fresh directory DIR, starts `dbus-daemon --session` on DIR/bus, writes the
// given unit files to DIR/cfg/systemd/user/, and starts `systemd --user` in a private mount
// namespace (with a tmpfs on /run/systemd that makes it believe the host booted with systemd).
// The manager joins DIR/bus once its own user bus runs, which one connection to DIR/run/bus
// starts; Start() returns when org.freedesktop.systemd1 answers on DIR/bus. Its private socket
// is DIR/run/systemd/private. Every wait is bounded; the destructor stops both by pid, reaps
// them and removes DIR. Both are children of the thread that calls Start() and get SIGTERM
// should it end without stopping them. Start() from the thread that owns the fixture.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "dbus/manager.h"

namespace vorrel::testing {

class ManagerFixture {
 public:
  // Unit file name ("x.service") to its contents.
  using Units = std::map<std::string, std::string>;

  static Result<std::unique_ptr<ManagerFixture>> Start(const Units& units);
  ~ManagerFixture();

  const std::string& dir() const { return dir_; }
  std::string bus_address() const { return "unix:path=" + dir_ + "/bus"; }
  std::string private_address() const { return "unix:path=" + dir_ + "/run/systemd/private"; }

  // Client options that reach the fixture's bus through an injected DBUS_SYSTEM_BUS_ADDRESS
  // of `address` (the bus when empty), authenticate as the real uid, and claim `euid`.
  dbus::ConnectOptions Options(uid_t euid = 1000, std::string address = "") const;

 private:
  ManagerFixture() = default;
  Status lockHost();
  Status start(const Units& units);
  void stop();

  std::string dir_;
  pid_t bus_pid_ = -1;
  pid_t manager_pid_ = -1;
  // Bound while this fixture may run a manager: see lockHost().
  int lock_fd_ = -1;
};

}  // namespace vorrel::testing
