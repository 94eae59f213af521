#include "proto/description.h"

#include <cassert>
#include <string>

namespace vorrel {
namespace {

using google::protobuf::Message;

template <typename Req, typename Resp>
using Operation = Result<std::unique_ptr<Resp>> (VorrelServer::*)(rpc::CallContext&, const Req&);

const VorrelEncoding& encoding() {
  static const VorrelEncoding codec;
  return codec;
}

template <typename Req, typename Resp, Operation<Req, Resp> op>
rpc::MethodEntry unaryEntry(const char* method) {
  rpc::MethodEntry entry;
  entry.path = std::string("/vorrel.Vorrel/") + method;
  entry.codec = &encoding();
  entry.shape = rpc::MethodShape::kUnary;
  entry.new_request = [] { return rpc::OwnRecord<Message>(std::make_unique<Req>()); };
  entry.adaptor = [](void* server, rpc::CallContext& ctx, void* request,
                     rpc::Stream&) -> Result<rpc::RecordPtr> {
    // The registry makes every request with this entry's new_request, so the downcast holds;
    // anything else is a fault in the calling code.
    auto* message = static_cast<Message*>(request);
    assert(message->GetDescriptor() == Req::descriptor());
    const Req& req = static_cast<const Req&>(*message);
    Result<std::unique_ptr<Resp>> result = (static_cast<VorrelServer*>(server)->*op)(ctx, req);
    if (!result.ok()) return std::move(result).error();
    std::unique_ptr<Resp> response = std::move(result).value();
    if (response == nullptr) return rpc::NoRecord();
    return rpc::OwnRecord<Message>(std::move(response));
  };
  entry.present = true;
  return entry;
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

rpc::MethodEntry VorrelDescription::Method(int index) const {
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
      rpc::MethodEntry entry =
          unaryEntry<CommandRequest, CommandResponse, &VorrelServer::RunCommand>("RunCommand");
      entry.watches_context = false;
      return entry;
    }
    case 5: {
      // Answers at once.
      rpc::MethodEntry entry =
          unaryEntry<CPUusageRequest, CPUusageResponse, &VorrelServer::CPUusage>("CPUusage");
      entry.watches_context = false;
      return entry;
    }
    default:
      return rpc::MethodEntry{};
  }
}

}  // namespace vorrel
