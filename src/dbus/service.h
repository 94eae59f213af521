#pragma once

// The four service operations behind Server's ServiceStart, ServiceStop, ServiceRestart and
// ServiceStatus, free of the generated records: each opens its own ManagerClient, lists the
// unit "<name>.service" and/or enqueues a job and waits for its result, logs as the handlers
// must, and closes the client before returning. They run on the caller's thread; `ctx` is the
// call's context (both bus connections close when it ends).

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "dbus/manager.h"

namespace vorrel::dbus {

// The values of the schema's State enumeration.
inline constexpr int kStateChanged = 1;
inline constexpr int kStateUnchanged = 2;

struct ServiceOutcome {
  int state = 0;  // kStateChanged or kStateUnchanged
  std::string message;
};

struct ServiceStatusOutcome {
  int state = kStateUnchanged;
  std::string loadstate;
  std::string activestate;
  std::string substate;
};

Result<ServiceOutcome> ServiceStart(Context& ctx, const std::string& name,
                                    const ConnectOptions& options = ProcessConnectOptions());
Result<ServiceOutcome> ServiceStop(Context& ctx, const std::string& name,
                                   const ConnectOptions& options = ProcessConnectOptions());
Result<ServiceOutcome> ServiceRestart(Context& ctx, const std::string& name,
                                      const ConnectOptions& options = ProcessConnectOptions());
Result<ServiceStatusOutcome> ServiceStatus(
    Context& ctx, const std::string& name,
    const ConnectOptions& options = ProcessConnectOptions());

// Maps every character that begins a word to its title case and leaves the rest alone. A
// character begins a word at the start or after a separator: an ASCII character other than a
// letter, a digit or "_", or white space beyond ASCII.
std::string TitleCase(std::string_view word);

}  // namespace vorrel::dbus
