#pragma once

// The six methods of the service vorrel.Vorrel bound to the code that serves them: the handler
// interface VorrelServer, the defaults UnimplementedServer, and VorrelDescription, the method
// table through which the RPC registry learns each method's path and binds it, with
// VorrelEncoding and its record types, to the handler set registered with the table.

#include <memory>

#include "base/result.h"
#include "proto/codec.h"
#include "proto/records.h"
#include "rpc/method.h"

namespace vorrel {

// A handler set. Each operation takes the call's context and its request and returns the
// response (null for none, which closes the call's sending side without a message) or an
// error, whose text the peer receives unchanged. One handler set serves every call of every
// connection, from several serving threads at once, so operations keep no per-call state in
// the object.
class VorrelServer {
 public:
  virtual ~VorrelServer() = default;

  virtual Result<std::unique_ptr<ServiceResponse>> ServiceRestart(rpc::CallContext& ctx,
                                                                  const ServiceRequest& req) = 0;
  virtual Result<std::unique_ptr<ServiceResponse>> ServiceStart(rpc::CallContext& ctx,
                                                                const ServiceRequest& req) = 0;
  virtual Result<std::unique_ptr<ServiceResponse>> ServiceStop(rpc::CallContext& ctx,
                                                               const ServiceRequest& req) = 0;
  virtual Result<std::unique_ptr<ServiceStatusResponse>> ServiceStatus(
      rpc::CallContext& ctx, const ServiceRequest& req) = 0;
  virtual Result<std::unique_ptr<CommandResponse>> RunCommand(rpc::CallContext& ctx,
                                                              const CommandRequest& req) = 0;
  virtual Result<std::unique_ptr<CPUusageResponse>> CPUusage(rpc::CallContext& ctx,
                                                             const CPUusageRequest& req) = 0;
};

// The code of the error that an unimplemented method answers with.
inline constexpr uint64_t kUnimplementedCode = 12;

// The default handler set: every operation ignores its arguments and returns a fresh coded
// error "Unimplemented" with code 12, and logs nothing. Handler sets derive from it and
// override what they serve.
class UnimplementedServer : public VorrelServer {
 public:
  // Implements VorrelServer.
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
  Result<std::unique_ptr<CPUusageResponse>> CPUusage(rpc::CallContext& ctx,
                                                     const CPUusageRequest& req) override;
};

// The binding of a method of the table: its handler set, codec and record types.
template <typename Request, typename Response>
using VorrelMethod = rpc::UnaryMethod<VorrelServer, VorrelEncoding, Request, Response>;

// The method table, in the schema's order: 0 ServiceRestart, 1 ServiceStart, 2 ServiceStop,
// 3 ServiceStatus, 4 RunCommand, 5 CPUusage, each at the path "/vorrel.Vorrel/<method>", with
// VorrelEncoding as codec and the unary shape (each binds to a VorrelMethod of the method's
// records). Stateless; safe from any thread.
class VorrelDescription final : public rpc::Description<VorrelServer> {
 public:
  // Implements rpc::Description.
  int NumMethods() const override;
  // An entry that is not present for any index outside 0..5.
  rpc::MethodEntry<VorrelServer> Method(int index) const override;
};

}  // namespace vorrel
