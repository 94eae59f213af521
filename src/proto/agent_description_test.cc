#include "proto/agent_description.h"

#include <string>

#include <gtest/gtest.h>

#include "proto/test_bytes.h"

namespace vorrel {
namespace {

using testing::Bytes;

// The unimplemented handlers never touch their stream; the type is opaque here, so any
// storage stands in.
rpc::Stream& unusedStream() {
  alignas(64) static unsigned char storage[64];
  return *reinterpret_cast<rpc::Stream*>(storage);
}

struct EntryRow {
  int index;
  const char* path;
  rpc::MethodShape shape;
};

const EntryRow kEntries[] = {
    {0, "/vorrel.Agent/Info", rpc::MethodShape::kUnary},
    {1, "/vorrel.Agent/Exec", rpc::MethodShape::kStream},
    {2, "/vorrel.Agent/PutFile", rpc::MethodShape::kStream},
    {3, "/vorrel.Agent/GetFile", rpc::MethodShape::kStreamWithRequest},
};

TEST(AgentDescription, ListsFourMethodsInSchemaOrder) {
  const AgentDescription description;
  ASSERT_EQ(description.NumMethods(), 4);
  for (const EntryRow& row : kEntries) {
    rpc::MethodEntry<AgentServer> entry = description.Method(row.index);
    SCOPED_TRACE(row.path);
    EXPECT_TRUE(entry.present);
    EXPECT_EQ(entry.path, row.path);
    EXPECT_EQ(entry.shape, row.shape);
    EXPECT_TRUE(static_cast<bool>(entry.bind));
  }
  EXPECT_FALSE(description.Method(-1).present);
  EXPECT_FALSE(description.Method(4).present);
}

TEST(UnimplementedAgentServer, AnswersEveryMethodWithCode12) {
  const AgentDescription description;
  UnimplementedAgentServer handlers;
  ContextPtr ctx = Context::Background();
  for (const EntryRow& row : kEntries) {
    SCOPED_TRACE(row.path);
    std::unique_ptr<rpc::BoundMethod> method = description.Method(row.index).bind(handlers);
    std::unique_ptr<rpc::MethodCall> call = method->NewCall();
    // The shapes that take a first record have it decoded before the handler runs.
    if (row.shape != rpc::MethodShape::kStream) {
      ASSERT_TRUE(call->Decode("").ok());
    }
    Result<const rpc::PayloadSource*> result = call->Run(*ctx, unusedStream());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "Unimplemented");
    EXPECT_EQ(result.error().Code(), 12u);
  }
}

TEST(AgentDescription, GetFileRequestIsDecodedBeforeTheHandlerRuns) {
  const AgentDescription description;
  UnimplementedAgentServer handlers;
  std::unique_ptr<rpc::BoundMethod> method = description.Method(3).bind(handlers);
  std::unique_ptr<rpc::MethodCall> call = method->NewCall();
  Status st = call->Decode(Bytes({0x0A, 0x01}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "proto: cannot parse invalid wire-format data");
}

}  // namespace
}  // namespace vorrel
