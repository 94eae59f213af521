#pragma once

// Agent: the daemon's handler set for the Agent service (proto/agent_description.h), filed
// beside Server's Vorrel methods on the same port and connection. Like Server it holds no
// per-call state: one Agent serves every call of every connection. The file methods (PutFile,
// GetFile) are implemented in files.cc; a method not overridden answers as
// UnimplementedAgentServer does ("Unimplemented", code 12).

#include "proto/agent_description.h"

namespace vorrel::handlers {

class Agent : public UnimplementedAgentServer {
 public:
  Agent() = default;

  // Implements AgentServer (files.cc): the destination replaced atomically (files/put.h), a
  // file read back bounded (files/get.h). Failures are logged at error level and answer the
  // call with an Error packet whose text names the path.
  Result<std::unique_ptr<PutFileResponse>> PutFile(rpc::CallContext& ctx,
                                                   PutFileRecords& stream) override;
  Result<std::unique_ptr<GetFileEvent>> GetFile(rpc::CallContext& ctx, const GetFileRequest& req,
                                                GetFileRecords& stream) override;
};

}  // namespace vorrel::handlers
