#include "handlers/server.h"

#include <gtest/gtest.h>

namespace vorrel::handlers {
namespace {

TEST(Server, CPUusageAnswersUnimplementedThroughTheTable) {
  Server server;
  const VorrelDescription description;
  rpc::MethodEntry entry = description.Method(5);
  ASSERT_EQ(entry.path, "/vorrel.Vorrel/CPUusage");
  rpc::RecordPtr request = entry.new_request();
  ASSERT_TRUE(entry.codec->Unmarshal("", request.get()).ok());
  ContextPtr ctx = Context::Background();
  // Unary adaptors never touch the stream; the type is opaque here, so any storage stands in.
  alignas(64) unsigned char storage[64];
  Result<rpc::RecordPtr> result =
      entry.adaptor(static_cast<VorrelServer*>(&server), *ctx, request.get(),
                    *reinterpret_cast<rpc::Stream*>(storage));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Unimplemented");
  EXPECT_EQ(result.error().Code(), 12u);
}

}  // namespace
}  // namespace vorrel::handlers
