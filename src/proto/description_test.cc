#include "proto/description.h"

#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/test_bytes.h"

namespace vorrel {
namespace {

using google::protobuf::Message;
using testing::Bytes;
using testing::Hex;

// Unary calls never touch the stream; the type is opaque here, so any storage stands in.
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

// The request record of a call of one of the table's bindings (VorrelEncoding and a request
// and response pair of the schema), or null for a call of any other binding.
template <typename Req, typename Resp, typename... More>
const Message* requestOf(const rpc::MethodCall& call) {
  if (const auto* c = dynamic_cast<const typename VorrelMethod<Req, Resp>::Call*>(&call)) {
    return &c->request();
  }
  if constexpr (sizeof...(More) > 0) {
    return requestOf<More...>(call);
  } else {
    return nullptr;
  }
}

const Message* requestOf(const rpc::MethodCall& call) {
  return requestOf<ServiceRequest, ServiceResponse, ServiceRequest, ServiceStatusResponse,
                   CommandRequest, CommandResponse, CPUusageRequest, CPUusageResponse>(call);
}

TEST(VorrelDescription, ListsSixUnaryMethodsInSchemaOrder) {
  const VorrelDescription description;
  ASSERT_EQ(description.NumMethods(), 6);
  UnimplementedServer handlers;
  for (const EntryRow& row : kEntries) {
    SCOPED_TRACE(row.path);
    rpc::MethodEntry<VorrelServer> entry = description.Method(row.index);
    EXPECT_TRUE(entry.present);
    EXPECT_EQ(entry.path, row.path);
    EXPECT_EQ(entry.shape, rpc::MethodShape::kUnary);
    ASSERT_TRUE(entry.bind);
    std::unique_ptr<rpc::BoundMethod> method = entry.bind(handlers);
    ASSERT_NE(method, nullptr);
    std::unique_ptr<rpc::MethodCall> call = method->NewCall();
    ASSERT_NE(call, nullptr);
    const Message* request = requestOf(*call);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetDescriptor()->full_name(), row.request_type);
    EXPECT_EQ(request->ByteSizeLong(), 0u);
  }
}

TEST(VorrelDescription, IndicesOutsideTheTableAreNotPresent) {
  const VorrelDescription description;
  for (int index : {6, 7, -1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    rpc::MethodEntry<VorrelServer> entry = description.Method(index);
    EXPECT_FALSE(entry.present);
    EXPECT_EQ(entry.path, "");
    EXPECT_FALSE(entry.bind);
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

// One call through the entry bound to `handlers`, as the RPC layer makes it: the encoded reply
// (none when the handler returns none) or the error.
using Outcome = Result<std::optional<std::string>>;

Outcome call(const rpc::MethodEntry<VorrelServer>& entry, VorrelServer& handlers,
             std::string_view payload) {
  // A call refers to its method, which outlives it.
  std::unique_ptr<rpc::BoundMethod> method = entry.bind(handlers);
  std::unique_ptr<rpc::MethodCall> c = method->NewCall();
  Status decoded = c->Decode(payload);
  if (!decoded.ok()) return decoded.error();
  ContextPtr ctx = Context::Background();
  Result<const rpc::PayloadSource*> reply = c->Run(*ctx, unusedStream());
  if (!reply.ok()) return reply.error();
  if (*reply == nullptr) return std::optional<std::string>();
  std::string buf;
  Status encoded = (*reply)->EncodeAppend(buf);
  if (!encoded.ok()) return encoded.error();
  return std::optional<std::string>(std::move(buf));
}

TEST(UnimplementedServer, AnswersEveryMethodWithCode12) {
  const VorrelDescription description;
  UnimplementedServer handlers;
  for (int i = 0; i < description.NumMethods(); ++i) {
    rpc::MethodEntry<VorrelServer> entry = description.Method(i);
    SCOPED_TRACE(entry.path);
    Outcome result = call(entry, handlers, "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "Unimplemented");
    EXPECT_EQ(result.error().Code(), 12u);
  }
}

TEST(UnimplementedServer, CPUusageIgnoresUnknownFields) {
  const VorrelDescription description;
  UnimplementedServer handlers;
  Outcome result = call(description.Method(5), handlers, Bytes({0x08, 0x01, 0x12, 0x01, 0x78}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Unimplemented");
  EXPECT_EQ(result.error().Code(), 12u);

  // A payload that does not decode fails before the handler runs.
  result = call(description.Method(5), handlers, Bytes({0x0C}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "proto: cannot parse invalid wire-format data");
  EXPECT_EQ(result.error().Code(), 0u);
}

TEST(UnimplementedServer, EveryCallBuildsAFreshError) {
  UnimplementedServer handlers;
  ContextPtr ctx = Context::Background();
  auto first = handlers.CPUusage(*ctx, CPUusageRequest());
  auto second = handlers.CPUusage(*ctx, CPUusageRequest());
  ASSERT_FALSE(first.ok());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(&first.error().text(), &second.error().text());
}

TEST(UnimplementedServer, CodeSurvivesWrapping) {
  UnimplementedServer handlers;
  ContextPtr ctx = Context::Background();
  Error err = handlers.RunCommand(*ctx, CommandRequest()).error();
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

// A handler set that answers two methods, to see responses through the table's bindings.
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

TEST(VorrelDescription, CallReturnsTheHandlersResponse) {
  const VorrelDescription description;
  AnsweringServer handlers;
  Outcome result = call(description.Method(4), handlers, Bytes({0x0A, 0x02, 0x68, 0x69}));
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(Hex(**result), Hex(Bytes({0x08, 0x01, 0x12, 0x02, 0x68, 0x69})));

  // No response and no error: the call gives no record to send.
  result = call(description.Method(3), handlers, "");
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result->has_value());

  // What the handler set does not define still answers as the default does.
  result = call(description.Method(5), handlers, "");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Code(), 12u);
}

TEST(VorrelDescription, CallsOnOneServerRunConcurrently) {
  const VorrelDescription description;
  AnsweringServer handlers;
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      rpc::MethodEntry<VorrelServer> entry = description.Method(t % 2 == 0 ? 4 : 5);
      for (int i = 0; i < kCalls; ++i) {
        Outcome result = call(entry, handlers, Bytes({0x0A, 0x01, 0x61}));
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
