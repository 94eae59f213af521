#include "proto/description.h"

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/test_bytes.h"

namespace vorrel {
namespace {

using google::protobuf::Message;
using testing::Bytes;
using testing::Hex;

// Unary adaptors never touch the stream; the type is opaque here, so any storage stands in.
rpc::Stream& unusedStream() {
  alignas(64) static unsigned char storage[64];
  return *reinterpret_cast<rpc::Stream*>(storage);
}

struct EntryRow {
  int index;
  const char* path;
  const char* request_type;
};

const EntryRow kEntries[] = {
    {0, "/vorrel.Vorrel/ServiceRestart", "vorrel.ServiceRequest"},
    {1, "/vorrel.Vorrel/ServiceStart", "vorrel.ServiceRequest"},
    {2, "/vorrel.Vorrel/ServiceStop", "vorrel.ServiceRequest"},
    {3, "/vorrel.Vorrel/ServiceStatus", "vorrel.ServiceRequest"},
    {4, "/vorrel.Vorrel/RunCommand", "vorrel.CommandRequest"},
    {5, "/vorrel.Vorrel/CPUusage", "vorrel.CPUusageRequest"},
};

TEST(VorrelDescription, ListsSixUnaryMethodsInSchemaOrder) {
  const VorrelDescription description;
  ASSERT_EQ(description.NumMethods(), 6);
  const rpc::Codec* codec = description.Method(0).codec;
  ASSERT_NE(codec, nullptr);
  for (const EntryRow& row : kEntries) {
    SCOPED_TRACE(row.path);
    rpc::MethodEntry entry = description.Method(row.index);
    EXPECT_TRUE(entry.present);
    EXPECT_EQ(entry.path, row.path);
    EXPECT_EQ(entry.codec, codec);
    EXPECT_EQ(entry.shape, rpc::MethodShape::kUnary);
    ASSERT_TRUE(entry.new_request);
    ASSERT_TRUE(entry.adaptor);
    rpc::RecordPtr request = entry.new_request();
    ASSERT_NE(request.get(), nullptr);
    const auto* message = static_cast<const Message*>(request.get());
    EXPECT_EQ(message->GetDescriptor()->full_name(), row.request_type);
    EXPECT_EQ(message->ByteSizeLong(), 0u);
  }
}

TEST(VorrelDescription, IndicesOutsideTheTableAreNotPresent) {
  const VorrelDescription description;
  for (int index : {6, 7, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    rpc::MethodEntry entry = description.Method(index);
    EXPECT_FALSE(entry.present);
    EXPECT_EQ(entry.path, "");
    EXPECT_EQ(entry.codec, nullptr);
    EXPECT_FALSE(entry.adaptor);
  }
}

TEST(VorrelDescription, PathsMatchOnlyExactly) {
  const VorrelDescription description;
  const char* near_misses[] = {
      "/vorrel.vorrel/RunCommand", "/Vorrel.Vorrel/RunCommand", "/vorrel.Vorrel/runcommand",
      "/vorrel.Vorrel/CPUUsage",   "vorrel.Vorrel/RunCommand",  "/vorrel.Vorrel/RunCommand/",
      "/Vorrel/RunCommand",
  };
  for (const char* path : near_misses) {
    SCOPED_TRACE(path);
    for (int i = 0; i < description.NumMethods(); ++i) {
      EXPECT_NE(description.Method(i).path, path);
    }
  }
}

Result<rpc::RecordPtr> call(const rpc::MethodEntry& entry, VorrelServer& server,
                            std::string_view payload) {
  rpc::RecordPtr request = entry.new_request();
  Status decoded = entry.codec->Unmarshal(payload, request.get());
  if (!decoded.ok()) return decoded.error();
  ContextPtr ctx = Context::Background();
  return entry.adaptor(static_cast<VorrelServer*>(&server), *ctx, request.get(), unusedStream());
}

TEST(UnimplementedServer, AnswersEveryMethodWithCode12) {
  const VorrelDescription description;
  UnimplementedServer server;
  for (int i = 0; i < description.NumMethods(); ++i) {
    rpc::MethodEntry entry = description.Method(i);
    SCOPED_TRACE(entry.path);
    Result<rpc::RecordPtr> result = call(entry, server, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "Unimplemented");
    EXPECT_EQ(result.error().Code(), 12u);
  }
}

TEST(UnimplementedServer, CPUusageIgnoresUnknownFields) {
  const VorrelDescription description;
  UnimplementedServer server;
  Result<rpc::RecordPtr> result =
      call(description.Method(5), server, Bytes({0x08, 0x01, 0x12, 0x01, 0x78}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Unimplemented");
  EXPECT_EQ(result.error().Code(), 12u);

  // A payload that does not decode fails before the handler runs.
  result = call(description.Method(5), server, Bytes({0x0C}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "proto: cannot parse invalid wire-format data");
  EXPECT_EQ(result.error().Code(), 0u);
}

TEST(UnimplementedServer, EveryCallBuildsAFreshError) {
  UnimplementedServer server;
  ContextPtr ctx = Context::Background();
  auto first = server.CPUusage(*ctx, CPUusageRequest());
  auto second = server.CPUusage(*ctx, CPUusageRequest());
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(&first.error().text(), &second.error().text());
}

TEST(UnimplementedServer, CodeSurvivesWrapping) {
  UnimplementedServer server;
  ContextPtr ctx = Context::Background();
  Error err = server.RunCommand(*ctx, CommandRequest()).error();
  // Three links down the chain.
  Error wrapped = Error::Wrap("outer", Error::WrapKeepText(Error::Wrap("inner", err)));
  EXPECT_EQ(wrapped.text(), "outer: inner: Unimplemented");
  EXPECT_EQ(wrapped.Code(), 12u);

  // The walk looks at 100 errors at most: the code of the 100th is found, the 101st is not.
  Error chain = err;
  for (int i = 0; i < 99; ++i) chain = Error::WrapKeepText(chain);
  EXPECT_EQ(chain.Code(), 12u);
  chain = Error::WrapKeepText(chain);
  EXPECT_EQ(chain.Code(), 0u);
  EXPECT_EQ(chain.text(), "Unimplemented");
}

// A handler set that answers two methods, to see responses through the adaptor.
class AnsweringServer : public UnimplementedServer {
 public:
  Result<std::unique_ptr<CommandResponse>> RunCommand(rpc::CallContext&,
                                                      const CommandRequest& req) override {
    auto resp = std::make_unique<CommandResponse>();
    resp->set_state(CHANGED);
    resp->set_message(req.name());
    return resp;
  }
  Result<std::unique_ptr<ServiceStatusResponse>> ServiceStatus(rpc::CallContext&,
                                                               const ServiceRequest&) override {
    return std::unique_ptr<ServiceStatusResponse>();
  }
};

TEST(VorrelDescription, AdaptorReturnsTheHandlersResponse) {
  const VorrelDescription description;
  AnsweringServer server;
  rpc::MethodEntry entry = description.Method(4);
  Result<rpc::RecordPtr> result = call(entry, server, Bytes({0x0A, 0x02, 0x68, 0x69}));
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_NE(result->get(), nullptr);
  std::string buf;
  ASSERT_TRUE(entry.codec->MarshalAppend(buf, result->get()).ok());
  EXPECT_EQ(Hex(buf), Hex(Bytes({0x08, 0x01, 0x12, 0x02, 0x68, 0x69})));

  // No response and no error: the adaptor gives no record.
  result = call(description.Method(3), server, "");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->get(), nullptr);

  // What the handler set does not define still answers as the default does.
  result = call(description.Method(5), server, "");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Code(), 12u);
}

TEST(VorrelDescription, CallsOnOneServerRunConcurrently) {
  const VorrelDescription description;
  AnsweringServer server;
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      rpc::MethodEntry entry = description.Method(t % 2 == 0 ? 4 : 5);
      for (int i = 0; i < kCalls; ++i) {
        Result<rpc::RecordPtr> result = call(entry, server, Bytes({0x0A, 0x01, 0x61}));
        const bool as_expected = t % 2 == 0 ? result.ok() : result.error().Code() == 12;
        if (!as_expected) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vorrel
