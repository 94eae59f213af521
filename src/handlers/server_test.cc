#include "handlers/server.h"

#include <gtest/gtest.h>

namespace vorrel::handlers {
namespace {

TEST(Server, CPUusageAnswersUnimplementedThroughTheTable) {
  Server handlers;
  const VorrelDescription description;
  rpc::MethodEntry<VorrelServer> entry = description.Method(5);
  ASSERT_EQ(entry.path, "/vorrel.Vorrel/CPUusage");
  std::unique_ptr<rpc::BoundMethod> method = entry.bind(handlers);
  std::unique_ptr<rpc::MethodCall> call = method->NewCall();
  ASSERT_TRUE(call->Decode("").ok());
  ContextPtr ctx = Context::Background();
  // Unary calls never touch the stream; the type is opaque here, so any storage stands in.
  alignas(64) unsigned char storage[64];
  Result<const rpc::PayloadSource*> result =
      call->Run(*ctx, *reinterpret_cast<rpc::Stream*>(storage));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Unimplemented");
  EXPECT_EQ(result.error().Code(), 12u);
}

}  // namespace
}  // namespace vorrel::handlers
