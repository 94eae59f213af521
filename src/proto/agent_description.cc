#include "proto/agent_description.h"

#include <string>

namespace vorrel {
namespace {

const VorrelEncoding& encoding() {
  static const VorrelEncoding codec;
  return codec;
}

std::string pathOf(const char* method) { return std::string("/vorrel.Agent/") + method; }

constexpr int kNumMethods = 4;

Error unimplemented() { return Error::Coded("Unimplemented", kUnimplementedCode); }

}  // namespace

Result<std::unique_ptr<InfoResponse>> UnimplementedAgentServer::Info(rpc::CallContext&,
                                                                     const InfoRequest&) {
  return unimplemented();
}
Result<std::unique_ptr<ExecEvent>> UnimplementedAgentServer::Exec(rpc::CallContext&,
                                                                  ExecRecords&) {
  return unimplemented();
}
Result<std::unique_ptr<PutFileResponse>> UnimplementedAgentServer::PutFile(rpc::CallContext&,
                                                                           PutFileRecords&) {
  return unimplemented();
}
Result<std::unique_ptr<GetFileEvent>> UnimplementedAgentServer::GetFile(rpc::CallContext&,
                                                                        const GetFileRequest&,
                                                                        GetFileRecords&) {
  return unimplemented();
}

int AgentDescription::NumMethods() const { return kNumMethods; }

rpc::MethodEntry<AgentServer> AgentDescription::Method(int index) const {
  switch (index) {
    case 0: {
      rpc::MethodEntry<AgentServer> entry = rpc::UnaryEntry<AgentServer, InfoRequest, InfoResponse>(
          pathOf("Info"), encoding(),
          [](AgentServer& handlers, rpc::CallContext& ctx, const InfoRequest& req) {
            return handlers.Info(ctx, req);
          });
      // Answers at once.
      entry.watches_context = false;
      return entry;
    }
    case 1:
      return rpc::StreamEntry<AgentServer, ExecRequest, ExecEvent>(
          pathOf("Exec"), encoding(),
          [](AgentServer& handlers, rpc::CallContext& ctx, ExecRecords& stream) {
            return handlers.Exec(ctx, stream);
          });
    case 2:
      // The peer streams; the daemon sends only its one answer, as the last record.
      return rpc::StreamEntry<AgentServer, PutFileRequest, PutFileResponse>(
          pathOf("PutFile"), encoding(),
          [](AgentServer& handlers, rpc::CallContext& ctx, PutFileRecords& stream) {
            return handlers.PutFile(ctx, stream);
          });
    case 3:
      return rpc::StreamWithRequestEntry<AgentServer, GetFileRequest, GetFileEvent>(
          pathOf("GetFile"), encoding(),
          [](AgentServer& handlers, rpc::CallContext& ctx, const GetFileRequest& req,
             GetFileRecords& stream) { return handlers.GetFile(ctx, req, stream); });
    default:
      return rpc::MethodEntry<AgentServer>{};
  }
}

}  // namespace vorrel
