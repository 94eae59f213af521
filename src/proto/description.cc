#include "proto/description.h"

#include <string>

namespace vorrel {
namespace {

template <typename Req, typename Resp>
using Operation = Result<std::unique_ptr<Resp>> (VorrelServer::*)(rpc::CallContext&, const Req&);

const VorrelEncoding& encoding() {
  static const VorrelEncoding codec;
  return codec;
}

template <typename Req, typename Resp, Operation<Req, Resp> op>
rpc::MethodEntry<VorrelServer> unaryEntry(const char* method, rpc::Blocking blocking) {
  return rpc::UnaryEntry<VorrelServer, Req, Resp>(
      std::string("/vorrel.Vorrel/") + method, encoding(), blocking,
      [](VorrelServer& handlers, rpc::CallContext& ctx, const Req& req) {
        return (handlers.*op)(ctx, req);
      });
}

constexpr int kNumMethods = 6;

Error unimplemented() { return Error::Coded("Unimplemented", kUnimplementedCode); }

}  // namespace

Result<std::unique_ptr<ServiceResponse>> UnimplementedServer::ServiceRestart(
    rpc::CallContext&, const ServiceRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<ServiceResponse>> UnimplementedServer::ServiceStart(
    rpc::CallContext&, const ServiceRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<ServiceResponse>> UnimplementedServer::ServiceStop(
    rpc::CallContext&, const ServiceRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<ServiceStatusResponse>> UnimplementedServer::ServiceStatus(
    rpc::CallContext&, const ServiceRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<CommandResponse>> UnimplementedServer::RunCommand(
    rpc::CallContext&, const CommandRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<CPUusageResponse>> UnimplementedServer::CPUusage(
    rpc::CallContext&, const CPUusageRequest&) {
  return unimplemented();
}

int VorrelDescription::NumMethods() const { return kNumMethods; }

rpc::MethodEntry<VorrelServer> VorrelDescription::Method(int index) const {
  // The service methods wait for the service manager, RunCommand for its program; only
  // CPUusage answers at once.
  using rpc::Blocking;
  switch (index) {
    case 0:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceRestart>(
          "ServiceRestart", Blocking::kMayBlock);
    case 1:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceStart>(
          "ServiceStart", Blocking::kMayBlock);
    case 2:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceStop>(
          "ServiceStop", Blocking::kMayBlock);
    case 3:
      return unaryEntry<ServiceRequest, ServiceStatusResponse, &VorrelServer::ServiceStatus>(
          "ServiceStatus", Blocking::kMayBlock);
    case 4:
      return unaryEntry<CommandRequest, CommandResponse, &VorrelServer::RunCommand>(
          "RunCommand", Blocking::kMayBlock);
    case 5:
      return unaryEntry<CPUusageRequest, CPUusageResponse, &VorrelServer::CPUusage>(
          "CPUusage", Blocking::kAnswersAtOnce);
    default:
      return rpc::MethodEntry<VorrelServer>{};
  }
}

}  // namespace vorrel
