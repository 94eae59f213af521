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
rpc::MethodEntry<VorrelServer> unaryEntry(const char* method) {
  return rpc::UnaryEntry<VorrelServer, Req, Resp>(
      std::string("/vorrel.Vorrel/") + method, encoding(),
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
  switch (index) {
    case 0:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceRestart>(
          "ServiceRestart");
    case 1:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceStart>(
          "ServiceStart");
    case 2:
      return unaryEntry<ServiceRequest, ServiceResponse, &VorrelServer::ServiceStop>(
          "ServiceStop");
    case 3:
      return unaryEntry<ServiceRequest, ServiceStatusResponse, &VorrelServer::ServiceStatus>(
          "ServiceStatus");
    case 4: {
      // A program runs to its end whatever happens to the call, so the handler never looks
      // at its call context.
      rpc::MethodEntry<VorrelServer> entry =
          unaryEntry<CommandRequest, CommandResponse, &VorrelServer::RunCommand>("RunCommand");
      entry.watches_context = false;
      return entry;
    }
    case 5: {
      // Answers at once.
      rpc::MethodEntry<VorrelServer> entry =
          unaryEntry<CPUusageRequest, CPUusageResponse, &VorrelServer::CPUusage>("CPUusage");
      entry.watches_context = false;
      return entry;
    }
    default:
      return rpc::MethodEntry<VorrelServer>{};
  }
}

}  // namespace vorrel
