// Calls through the transport to the daemon's Server behind VorrelDescription, as a peer makes
// them over a socketpair.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "handlers/server.h"
#include "proto/description.h"
#include "proto/records.h"
#include "rpc/server.h"
#include "rpc/test_peer.h"

namespace vorrel::rpc {
namespace {

using testing::Bytes;
using testing::ServedConn;

std::string frame(int header, int stream, int message, std::string_view data = "") {
  std::string out = Bytes({header, stream, message, static_cast<int>(data.size())});
  out.append(data);
  return out;
}

struct ServiceFixture : ::testing::Test {
  ServiceFixture() {
    Status st = registry.Register(handler_set, description);
    EXPECT_TRUE(st.ok());
  }
  handlers::Server handler_set;
  VorrelDescription description;
  MethodRegistry registry;

  static Error nextError(testing::Peer& peer, PacketId id) {
    Result<Packet> p = peer.Next();
    if (!p.ok()) return Error("no packet: " + p.error().text());
    EXPECT_EQ(p->id, id);
    EXPECT_EQ(p->kind, PacketKind::Error);
    return DecodeErrorPayload(p->data);
  }
};

TEST_F(ServiceFixture, RegistersTheSixMethods) { EXPECT_EQ(registry.size(), 6u); }

TEST_F(ServiceFixture, CPUusageExchangeByteForByte) {
  ServedConn c(registry);
  const std::string path = "/vorrel.Vorrel/CPUusage";
  c.peer().Send(Bytes({0x03, 0x01, 0x01, 0x17}) + path);
  c.peer().Send(Bytes({0x05, 0x01, 0x02, 0x00}));
  c.peer().Send(Bytes({0x0D, 0x01, 0x03, 0x00}));
  const std::string want = Bytes({0x07, 0x01, 0x01, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x0C}) +
                           "Unimplemented";
  EXPECT_EQ(c.peer().Read(want.size()), want);
}

TEST_F(ServiceFixture, CPUusageIgnoresFieldsItDoesNotDefine) {
  ServedConn c(registry);
  // Field 9, varint 1: unknown to CPUusageRequest.
  c.peer().Send(frame(0x03, 1, 1, "/vorrel.Vorrel/CPUusage") + frame(0x05, 1, 2, Bytes({0x48, 0x01})) +
                frame(0x0D, 1, 3));
  Error e = nextError(c.peer(), {1, 1});
  EXPECT_EQ(e.text(), "Unimplemented");
  EXPECT_EQ(e.Code(), 12u);
}

TEST_F(ServiceFixture, RunCommandWithoutRequestIsEof) {
  ServedConn c(registry);
  c.peer().Send(frame(0x03, 1, 1, "/vorrel.Vorrel/RunCommand") + frame(0x0D, 1, 2));
  Error e = nextError(c.peer(), {1, 1});
  EXPECT_EQ(e.text(), "EOF");
  EXPECT_EQ(e.Code(), 0u);
}

TEST_F(ServiceFixture, UnknownPathThenTheNextCallIsServed) {
  ServedConn c(registry);
  // Differs from a table path only in case.
  c.peer().Send(frame(0x03, 1, 1, "/vorrel.Vorrel/cpuusage") + frame(0x05, 1, 2) +
                frame(0x0D, 1, 3));
  Error e = nextError(c.peer(), {1, 1});
  EXPECT_EQ(e.text(), "protocol error: unknown rpc: \"/vorrel.Vorrel/cpuusage\"");
  EXPECT_EQ(e.Code(), 0u);
  // Without the leading slash.
  c.peer().Send(frame(0x03, 2, 1, "vorrel.Vorrel/CPUusage") + frame(0x05, 2, 2) +
                frame(0x0D, 2, 3));
  EXPECT_EQ(nextError(c.peer(), {2, 1}).text(),
            "protocol error: unknown rpc: \"vorrel.Vorrel/CPUusage\"");
  c.peer().Send(frame(0x03, 3, 1, "/vorrel.Vorrel/CPUusage") + frame(0x05, 3, 2) +
                frame(0x0D, 3, 3));
  EXPECT_EQ(nextError(c.peer(), {3, 1}).Code(), 12u);
}

TEST_F(ServiceFixture, RequestThatDoesNotDecode) {
  ServedConn c(registry);
  // Field 1 (name) as a length-delimited string announcing 5 bytes of which only 1 follows.
  c.peer().Send(frame(0x03, 1, 1, "/vorrel.Vorrel/RunCommand") +
                frame(0x05, 1, 2, Bytes({0x0A, 0x05, 'e'})) + frame(0x0D, 1, 3));
  Error e = nextError(c.peer(), {1, 1});
  EXPECT_EQ(e.Code(), 0u);
  EXPECT_FALSE(e.text().empty());
}

TEST_F(ServiceFixture, RunCommandRunsTheProgram) {
  ServedConn c(registry);
  // CommandRequest{name: "echo", args: ["hi"]}.
  c.peer().Send(frame(0x03, 1, 1, "/vorrel.Vorrel/RunCommand") +
                frame(0x05, 1, 2, Bytes({0x0A, 0x04, 'e', 'c', 'h', 'o', 0x12, 0x02, 'h', 'i'})) +
                frame(0x0D, 1, 3));
  Result<Packet> reply = c.peer().Next();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  ASSERT_EQ(reply->kind, PacketKind::Message) << DecodeErrorPayload(reply->data).text();
  EXPECT_EQ(reply->id, (PacketId{1, 1}));
  CommandResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reply->data));
  EXPECT_EQ(resp.message(), "hi");
  Result<Packet> close = c.peer().Next();
  ASSERT_TRUE(close.ok());
  EXPECT_EQ(close->kind, PacketKind::CloseSend);
  EXPECT_EQ(close->id, (PacketId{1, 2}));
}

}  // namespace
}  // namespace vorrel::rpc
