#pragma once

// Agent: the daemon's handler set for the Agent service (proto/agent_description.h), filed
// beside Server's Vorrel methods on the same port and connection. Like Server it holds no
// per-call state: one Agent serves every call of every connection. Each method lives in a file
// of its own (info.cc, exec.cc, files.cc); a method not overridden answers as
// UnimplementedAgentServer does ("Unimplemented", code 12).

#include "proto/agent_description.h"

namespace vorrel::handlers {

// Whether `record` is exactly one length-delimited field with the tag byte `tag` (a field
// number of 1 to 15), its length in the shortest form: then `*bytes` is the field's content,
// and a record with that one bytes field is what the codec would decode. The input records
// of Exec and PutFile arrive in this form; reading them here spares a copy of every byte.
bool OnlyBytesField(std::string_view record, uint8_t tag, std::string_view* bytes);

class Agent : public UnimplementedAgentServer {
 public:
  // What Info lists beyond the Vorrel service.
  static constexpr const char* kFeatures[] = {"exec", "files"};

  // Implements AgentServer (info.cc): the daemon's version (as --version shows it), the host's
  // name, kernel and uptime, and the caller's identity as the TLS handshake established it.
  Result<std::unique_ptr<InfoResponse>> Info(rpc::CallContext& ctx,
                                             const InfoRequest& req) override;
  // Implements AgentServer (exec.cc): runs the program of the first record through exec/exec.h,
  // with the later records as its standard input; the exit record and CloseSend go out as
  // soon as the program has ended, before the peer's input has.
  Result<std::unique_ptr<ExecEvent>> Exec(rpc::CallContext& ctx, ExecRecords& stream) override;

  // Implements AgentServer (files.cc): the destination replaced atomically (files/put.h), a
  // file read back bounded (files/get.h). Failures are logged at error level and answer the
  // call with an Error packet whose text names the path.
  Result<std::unique_ptr<PutFileResponse>> PutFile(rpc::CallContext& ctx,
                                                   PutFileRecords& stream) override;
  Result<std::unique_ptr<GetFileEvent>> GetFile(rpc::CallContext& ctx, const GetFileRequest& req,
                                                GetFileRecords& stream) override;
};

}  // namespace vorrel::handlers
