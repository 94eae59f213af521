#pragma once

// The client of systemd's service manager (org.freedesktop.systemd1.Manager at
// /org/freedesktop/systemd1) that one service call opens, uses and closes. It holds two bus
// connections: the call connection for method calls and the signal connection, which only
// receives the manager's JobRemoved signals.
//
// Threads: the two connections' readers, and the signal thread (drains the signal queue and
// delivers job results; exits when the signal connection closes; joined by Close). When the
// context given to Connect ends, both connections close, waiting calls fail and the signal
// thread exits; Close still has to be called, and joins.
// Thread-safety: ListUnitsByNames, EnqueueJob and WaitJobResult from any thread; Close from
// the owner.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/result.h"
#include "dbus/connection.h"
#include "dbus/message.h"

namespace vorrel::dbus {

// The manager's private socket, used by a root process when the system bus cannot be reached.
inline constexpr std::string_view kPrivateManagerAddress = "unix:path=/run/systemd/private";
inline constexpr size_t kSignalQueueSize = 100;

// What Connect needs from the process; the defaults read the real process, tests inject.
struct ConnectOptions {
  // Looks an environment variable up; nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> lookup_env;
  uid_t uid = 0;   // the identity sent in EXTERNAL
  uid_t euid = 0;  // 0 allows the fallback to `fallback_address`
  std::string fallback_address{kPrivateManagerAddress};
};

// getenv, getuid(), geteuid() and the manager's private socket.
ConnectOptions ProcessConnectOptions();

// "{name description load active sub followed path jobid jobtype jobpath}"; empty texts print
// as nothing.
std::string FormatUnit(const UnitStatus& unit);
// "[" the records separated by one blank "]".
std::string FormatUnits(const std::vector<UnitStatus>& units);

class ManagerClient {
 public:
  // Opens and authenticates both connections (with Hello on a bus), subscribes the signal
  // connection to JobRemoved and starts the signal thread. The bus address is
  // DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else the default system bus socket. When
  // that fails and the effective uid is 0, tries once more on `fallback_address` without Hello;
  // that attempt's outcome is then the outcome. `ctx` must outlive the client.
  static Result<std::unique_ptr<ManagerClient>> Connect(Context& ctx,
                                                        const ConnectOptions& options);

  ~ManagerClient();
  ManagerClient(const ManagerClient&) = delete;
  ManagerClient& operator=(const ManagerClient&) = delete;

  Result<std::vector<UnitStatus>> ListUnitsByNames(Context& ctx,
                                                   const std::vector<std::string>& names);

  // Calls `method` (as "org.freedesktop.systemd1.Manager.StartUnit") with `unit` and `mode`
  // and enters the returned job path with `result` in the table of pending jobs; the job's
  // result word is put on `result` once, when the manager announces the job's removal.
  // Returns the job number (the path's last element, 0 when it is not a number). `result`
  // needs a free slot and must outlive the client.
  Result<uint32_t> EnqueueJob(Context& ctx, Queue<std::string>& result, const std::string& method,
                              const std::string& unit, const std::string& mode);

  // Waits for the result word on `result`. The wait also ends when the signal connection
  // closes (its close error) or `ctx` ends (the context's error), so a result that never comes
  // cannot hold the caller for ever.
  Result<std::string> WaitJobResult(Context& ctx, Queue<std::string>& result);

  // Closes the call connection, then the signal connection, and joins the signal thread.
  void Close();

  // Whether the client reached the manager over its private socket.
  bool private_socket() const { return private_; }

 private:
  ManagerClient(std::unique_ptr<Connection> call, std::unique_ptr<Connection> signal,
                bool private_socket, std::string owner);

  void signalLoop();

  // Set at construction, then read-only.
  const std::unique_ptr<Connection> call_;
  const std::unique_ptr<Connection> signal_;
  const bool private_;

  Queue<Message> signal_queue_{kSignalQueueSize};

  // Guards the pending-job table and the manager's unique name. EnqueueJob holds it across
  // its method call, on purpose: a JobRemoved that arrives before the reply has been read then
  // waits here until the path is in the table, so no result is lost. The signal thread only
  // waits for it (never the other way round), and the reply comes on the other connection.
  Mutex jobs_mu_;
  std::map<std::string, Queue<std::string>*> jobs_ VORREL_GUARDED_BY(jobs_mu_);
  // On a bus: the unique name that owns org.freedesktop.systemd1; JobRemoved from anybody else
  // is ignored. Learnt from the first job reply when GetNameOwner failed.
  std::string owner_ VORREL_GUARDED_BY(jobs_mu_);

  // Owner: this client; started in Connect, joined in Close.
  std::thread signal_thread_;
  Mutex close_mu_;
};

}  // namespace vorrel::dbus
