#pragma once

// The four methods of the service vorrel.Agent (vorrel/agent.proto) bound to the code that
// serves them: the handler interface AgentServer, the defaults UnimplementedAgentServer, and
// AgentDescription, the method table that the RPC registry files beside the Vorrel service's,
// on the same port and connection. The codec is VorrelEncoding, as for the Vorrel service.

#include <memory>

#include "base/result.h"
#include "proto/codec.h"
#include "proto/description.h"
#include "proto/records.h"
#include "rpc/method.h"

namespace vorrel {

// The streams the handlers receive: what the peer sends and what the daemon sends.
using ExecRecords = rpc::RecordStream<VorrelEncoding, ExecRequest, ExecEvent>;
using PutFileRecords = rpc::RecordStream<VorrelEncoding, PutFileRequest, PutFileResponse>;
using GetFileRecords = rpc::RecordStream<VorrelEncoding, GetFileRequest, GetFileEvent>;

// A handler set. As for VorrelServer, one handler set serves every call of every connection
// from several threads at once, and keeps no per-call state in the object. A streaming
// operation runs beside the connection's reader: it receives the peer's records from its
// stream, sends its own there, and returns a last record to send before the call's CloseSend
// (null for none) or an error, which ends the call as its Error packet. Its context is
// cancelled when the call is abandoned (Close, Error, a newer Invoke, the connection ending).
class AgentServer {
 public:
  virtual ~AgentServer() = default;

  virtual Result<std::unique_ptr<InfoResponse>> Info(rpc::CallContext& ctx,
                                                     const InfoRequest& req) = 0;
  // The peer's first record is the start; later ones carry standard input.
  virtual Result<std::unique_ptr<ExecEvent>> Exec(rpc::CallContext& ctx, ExecRecords& stream) = 0;
  // Returns the one PutFileResponse.
  virtual Result<std::unique_ptr<PutFileResponse>> PutFile(rpc::CallContext& ctx,
                                                           PutFileRecords& stream) = 0;
  virtual Result<std::unique_ptr<GetFileEvent>> GetFile(rpc::CallContext& ctx,
                                                        const GetFileRequest& req,
                                                        GetFileRecords& stream) = 0;
};

// The default handler set: every operation answers "Unimplemented" with code 12
// (kUnimplementedCode), as UnimplementedServer does, without touching its stream.
class UnimplementedAgentServer : public AgentServer {
 public:
  // Implements AgentServer.
  Result<std::unique_ptr<InfoResponse>> Info(rpc::CallContext& ctx,
                                             const InfoRequest& req) override;
  Result<std::unique_ptr<ExecEvent>> Exec(rpc::CallContext& ctx, ExecRecords& stream) override;
  Result<std::unique_ptr<PutFileResponse>> PutFile(rpc::CallContext& ctx,
                                                   PutFileRecords& stream) override;
  Result<std::unique_ptr<GetFileEvent>> GetFile(rpc::CallContext& ctx, const GetFileRequest& req,
                                                GetFileRecords& stream) override;
};

// The method table, in the schema's order: 0 Info (unary), 1 Exec (kStream), 2 PutFile
// (kStream), 3 GetFile (kStreamWithRequest), each at "/vorrel.Agent/<method>". Stateless;
// safe from any thread.
class AgentDescription final : public rpc::Description<AgentServer> {
 public:
  // Implements rpc::Description.
  int NumMethods() const override;
  // An entry that is not present for any index outside 0..3.
  rpc::MethodEntry<AgentServer> Method(int index) const override;
};

}  // namespace vorrel
