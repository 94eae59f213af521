#pragma once

// Server: the daemon's handler set, the one object that the serving start-up registers with
// the method registry (through VorrelDescription, which binds each method to the VorrelServer
// operation it calls). It holds no state: one Server serves every call of every connection,
// from several call threads at once. Each method it does not override answers as
// UnimplementedServer does ("Unimplemented", code 12).
// The handlers are thin adapters between the records and the code that does the work
// (exec/ for programs, dbus/ for the service manager).

#include "proto/description.h"

namespace vorrel::handlers {

class Server : public UnimplementedServer {
 public:
  // Implements VorrelServer; CPUusage stays the default.
  Result<std::unique_ptr<ServiceResponse>> ServiceRestart(rpc::CallContext& ctx,
                                                          const ServiceRequest& req) override;
  Result<std::unique_ptr<ServiceResponse>> ServiceStart(rpc::CallContext& ctx,
                                                        const ServiceRequest& req) override;
  Result<std::unique_ptr<ServiceResponse>> ServiceStop(rpc::CallContext& ctx,
                                                       const ServiceRequest& req) override;
  Result<std::unique_ptr<ServiceStatusResponse>> ServiceStatus(rpc::CallContext& ctx,
                                                               const ServiceRequest& req) override;
  Result<std::unique_ptr<CommandResponse>> RunCommand(rpc::CallContext& ctx,
                                                      const CommandRequest& req) override;
};

}  // namespace vorrel::handlers
