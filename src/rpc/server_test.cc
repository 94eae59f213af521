#include "rpc/server.h"

#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "rpc/test_peer.h"
#include "tests/util/test_util.h"

namespace vorrel::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Peer;
using testing::ServedConn;
using testing::TestDescription;
using testing::TestHandlers;

const std::string kCpuPath = "/vorrel.Vorrel/CPUusage";

// Literal frames the peer sends: header byte, stream, message, length, data (all short).
std::string frame(int header, int stream, int message, std::string_view data = "") {
  std::string out = Bytes({header, stream, message, static_cast<int>(data.size())});
  out.append(data);
  return out;
}
std::string invoke(int s, int m, std::string_view path) { return frame(0x03, s, m, path); }
std::string message(int s, int m, std::string_view data) { return frame(0x05, s, m, data); }
std::string closeSend(int s, int m) { return frame(0x0D, s, m); }

struct ServerFixture : ::testing::Test {
  ServerFixture() {
    Status st = registry.Register(handlers, description);
    EXPECT_TRUE(st.ok());
  }
  TestHandlers handlers;
  TestDescription description;
  MethodRegistry registry;

  // Whether the next packet is (stream, message, kind, data); use as ASSERT_TRUE(...).
  static ::testing::AssertionResult expectPacket(Peer& peer, PacketId id, PacketKind kind,
                                                 std::string_view data) {
    Result<Packet> p = peer.Next();
    if (!p.ok()) return ::testing::AssertionFailure() << "no packet: " << p.error().text();
    if (p->id != id || p->kind != kind || p->data != data) {
      return ::testing::AssertionFailure()
             << "got (" << p->id.stream << ", " << p->id.message << ") " << KindName(p->kind)
             << " \"" << p->data.substr(0, 64) << "\", want (" << id.stream << ", "
             << id.message << ") " << KindName(kind) << " \"" << data << "\"";
    }
    return ::testing::AssertionSuccess();
  }
  // Whether the next packet is an Error (stream, message) with `code` and `text`.
  static ::testing::AssertionResult expectError(Peer& peer, PacketId id, uint64_t code,
                                                std::string_view text) {
    Result<Packet> p = peer.Next();
    if (!p.ok()) return ::testing::AssertionFailure() << "no packet: " << p.error().text();
    if (p->id != id || p->kind != PacketKind::Error) {
      return ::testing::AssertionFailure()
             << "got (" << p->id.stream << ", " << p->id.message << ") " << KindName(p->kind)
             << ", want an Error (" << id.stream << ", " << id.message << ")";
    }
    Error e = DecodeErrorPayload(p->data);
    if (e.Code() != code || e.text() != text) {
      return ::testing::AssertionFailure() << "got code " << e.Code() << " \"" << e.text()
                                           << "\", want code " << code << " \"" << text << "\"";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(ServerFixture, CPUusageExchangeByteForByte) {
  ServedConn c(registry);
  ASSERT_EQ(kCpuPath.size(), 0x17u);
  c.peer().Send(Bytes({0x03, 0x01, 0x01, 0x17}) + kCpuPath);
  c.peer().Send(Bytes({0x05, 0x01, 0x02, 0x00}));
  c.peer().Send(Bytes({0x0D, 0x01, 0x03, 0x00}));
  const std::string want = Bytes({0x07, 0x01, 0x01, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x0C}) +
                           "Unimplemented";
  EXPECT_EQ(c.peer().Read(want.size()), want);
}

TEST_F(ServerFixture, CallsOnOneConnectionFollowTheCallTable) {
  ServedConn c(registry);
  // InvokeMetadata (1, 1) k = val, Invoke (1, 2), Message (1, 3), CloseSend (1, 4).
  c.peer().Send(frame(0x0F, 1, 1, Bytes({0x0A, 0x08, 0x0A, 0x01, 0x6B, 0x12, 0x03, 0x76, 0x61,
                                         0x6C})));
  c.peer().Send(invoke(1, 2, "/test.T/Metadata"));
  c.peer().Send(message(1, 3, ""));
  c.peer().Send(closeSend(1, 4));
  ASSERT_TRUE(expectPacket(c.peer(), {1, 1}, PacketKind::Message, "k=val;"));
  ASSERT_TRUE(expectPacket(c.peer(), {1, 2}, PacketKind::CloseSend, ""));

  // The next call on a higher stream, with message IDs starting again.
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "hello") + closeSend(2, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {2, 1}, PacketKind::Message, "hello"));
  ASSERT_TRUE(expectPacket(c.peer(), {2, 2}, PacketKind::CloseSend, ""));

  // The metadata of call 1 is not carried over to call 3.
  c.peer().Send(invoke(3, 1, "/test.T/Metadata") + message(3, 2, "") + closeSend(3, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {3, 1}, PacketKind::Message, ""));
  ASSERT_TRUE(expectPacket(c.peer(), {3, 2}, PacketKind::CloseSend, ""));
}

TEST_F(ServerFixture, MetadataReachesOnlyTheCallOfItsStream) {
  const std::string kv1 = Bytes({0x0A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1'});
  const std::string kv2 = Bytes({0x0A, 0x06, 0x0A, 0x01, 'b', 0x12, 0x01, '2'});
  ServedConn c(registry);
  // Metadata for stream 5, then an Invoke for stream 6: not applied.
  c.peer().Send(frame(0x0F, 5, 1, kv1) + invoke(6, 1, "/test.T/Metadata") + message(6, 2, "") +
                closeSend(6, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {6, 1}, PacketKind::Message, ""));
  ASSERT_TRUE(expectPacket(c.peer(), {6, 2}, PacketKind::CloseSend, ""));
  // Two metadata packets for stream 7: only the second one's pairs.
  c.peer().Send(frame(0x0F, 7, 1, kv1) + frame(0x0F, 7, 2, kv2) +
                invoke(7, 3, "/test.T/Metadata") + message(7, 4, "") + closeSend(7, 5));
  ASSERT_TRUE(expectPacket(c.peer(), {7, 1}, PacketKind::Message, "b=2;"));
}

TEST_F(ServerFixture, OutcomesOfACall) {
  struct Row {
    const char* name;
    std::string path;
    std::string request;  // empty: no Message at all
    std::vector<std::pair<PacketKind, std::string>> want;
    uint64_t code;
  };
  const Row rows[] = {
      {"reply", "/test.T/Echo", "x", {{PacketKind::Message, "x"}, {PacketKind::CloseSend, ""}},
       0},
      {"neither reply nor error", "/test.T/Nothing", "x", {{PacketKind::CloseSend, ""}}, 0},
      {"CloseSend instead of a request", "/vorrel.Vorrel/RunCommand", "",
       {{PacketKind::Error, "EOF"}}, 0},
      {"request does not decode", "/test.T/Echo", Bytes({0xFF}),
       {{PacketKind::Error, "invalid record"}}, 0},
      {"reply does not encode", "/test.T/Unencodable", "x",
       {{PacketKind::Error, "cannot encode record"}}, 0},
      {"handler error with code", kCpuPath, "x", {{PacketKind::Error, "Unimplemented"}}, 12},
      {"unknown path", "/nope", "x", {{PacketKind::Error, "protocol error: unknown rpc: \"/nope\""}},
       0},
      {"unknown path needing escapes", "/a\"b\\c\x01\xFF", "x",
       {{PacketKind::Error, "protocol error: unknown rpc: \"/a\\\"b\\\\c\\x01\\xff\""}}, 0},
  };
  ServedConn c(registry);
  int stream = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int calls_before = handlers.calls.load();
    std::string bytes = invoke(stream, 1, row.path);
    if (!row.request.empty()) bytes += message(stream, 2, row.request);
    bytes += closeSend(stream, 3);
    c.peer().Send(bytes);
    uint64_t msg = 1;
    for (const auto& [kind, data] : row.want) {
      const PacketId id{static_cast<uint64_t>(stream), msg++};
      if (kind == PacketKind::Error) {
        ASSERT_TRUE(expectError(c.peer(), id, row.code, data));
      } else {
        ASSERT_TRUE(expectPacket(c.peer(), id, kind, data));
      }
    }
    if (std::string_view(row.name).rfind("request does not decode", 0) == 0 ||
        std::string_view(row.name).rfind("unknown", 0) == 0) {
      EXPECT_EQ(handlers.calls.load(), calls_before);
    }
    ++stream;
  }
  // The connection still serves the next call normally.
  c.peer().Send(invoke(stream, 1, "/test.T/Echo") + message(stream, 2, "again") +
                closeSend(stream, 3));
  ASSERT_TRUE(
      expectPacket(c.peer(), {static_cast<uint64_t>(stream), 1}, PacketKind::Message, "again"));
}

TEST_F(ServerFixture, LargeRepliesAreFramedAt65536Bytes) {
  ServedConn c(registry);
  c.peer().Send(invoke(1, 1, "/test.T/Sized") + message(1, 2, "65536") + closeSend(1, 3));
  EXPECT_EQ(c.peer().Read(6), Bytes({0x05, 0x01, 0x01, 0x80, 0x80, 0x04}));
  EXPECT_EQ(c.peer().Read(65536), std::string(65536, 'x'));
  EXPECT_EQ(c.peer().Read(4), Bytes({0x0D, 0x01, 0x02, 0x00}));

  c.peer().Send(invoke(2, 1, "/test.T/Sized") + message(2, 2, "65537") + closeSend(2, 3));
  EXPECT_EQ(c.peer().Read(6), Bytes({0x04, 0x02, 0x01, 0x80, 0x80, 0x04}));
  EXPECT_EQ(c.peer().Read(65536), std::string(65536, 'x'));
  EXPECT_EQ(c.peer().Read(5), Bytes({0x05, 0x02, 0x01, 0x01, 'x'}));
  EXPECT_EQ(c.peer().Read(4), Bytes({0x0D, 0x02, 0x02, 0x00}));
}

TEST_F(ServerFixture, ProtocolViolationsEndTheConnectionSilently) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Row rows[] = {
      {"second Invoke on the open stream",
       invoke(1, 1, "/test.T/Block") + invoke(1, 2, "/test.T/Block"),
       "manager closed: protocol error: invoke on existing stream"},
      {"kind 4 on the open stream", invoke(1, 1, "/test.T/Block") + frame(0x09, 1, 2),
       "manager closed: internal error: unknown packet kind: Kind(4)"},
      {"InvokeMetadata on the open stream",
       invoke(1, 1, "/test.T/Block") + frame(0x0F, 1, 2, ""),
       "manager closed: internal error: unknown packet kind: InvokeMetadata"},
      {"identifier going back", invoke(2, 1, "/test.T/Echo") + message(1, 5, "x"),
       "manager closed: protocol error: id monotonicity violation"},
      {"metadata that does not decode", frame(0x0F, 1, 1, Bytes({0x0A, 0x03, 0x0A, 0x01, 0x6B})),
       "invalid data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHandlers h;
    MethodRegistry reg;
    ASSERT_TRUE(reg.Register(h, description).ok());
    ServedConn c(reg);
    c.peer().Send(row.bytes);
    EXPECT_TRUE(c.peer().SeesEof());
    ASSERT_TRUE(c.WaitEnded());
    EXPECT_EQ(c.result(), row.reason);
  }
}

TEST_F(ServerFixture, SurplusMessagesAreDroppedAndTheCallEnds) {
  ServedConn c(registry);
  c.peer().Send(invoke(1, 1, "/test.T/Echo") + message(1, 2, "one") + message(1, 3, "two") +
                message(1, 4, "three") + closeSend(1, 5));
  ASSERT_TRUE(expectPacket(c.peer(), {1, 1}, PacketKind::Message, "one"));
  ASSERT_TRUE(expectPacket(c.peer(), {1, 2}, PacketKind::CloseSend, ""));
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "next") + closeSend(2, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {2, 1}, PacketKind::Message, "next"));
}

TEST_F(ServerFixture, PacketsForANewerStreamWithoutInvokeAreDropped) {
  ServedConn c(registry);
  c.peer().Send(message(4, 1, "stray") + closeSend(4, 2));
  c.peer().Send(invoke(5, 1, "/test.T/Echo") + message(5, 2, "real") + closeSend(5, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {5, 1}, PacketKind::Message, "real"));
  ASSERT_TRUE(expectPacket(c.peer(), {5, 2}, PacketKind::CloseSend, ""));
}

TEST_F(ServerFixture, NewInvokeBeforeTheCallEndedCancelsIt) {
  ServedConn c(registry);
  // Call 1 waits in receive (no Message yet); Invoke (2) cancels it.
  c.peer().Send(invoke(1, 1, "/test.T/Echo"));
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "two") + closeSend(2, 3));
  // Nothing at all for stream 1: the first packet is call 2's reply.
  ASSERT_TRUE(expectPacket(c.peer(), {2, 1}, PacketKind::Message, "two"));
  ASSERT_TRUE(expectPacket(c.peer(), {2, 2}, PacketKind::CloseSend, ""));
}

TEST_F(ServerFixture, NewInvokeWhileTheHandlerRunsCancelsItsContext) {
  ServedConn c(registry);
  c.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x") + closeSend(1, 3));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "two") + closeSend(2, 3));
  ASSERT_TRUE(handlers.block_returned.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(handlers.saw_cancel.load());
  // The late reply of call 1 is dropped.
  ASSERT_TRUE(expectPacket(c.peer(), {2, 1}, PacketKind::Message, "two"));
}

TEST_F(ServerFixture, ErrorFromThePeerAbandonsTheCall) {
  ServedConn c(registry);
  c.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x"));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  c.peer().Send(frame(0x07, 1, 3, std::string(8, '\0') + "stop"));
  ASSERT_TRUE(handlers.block_returned.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(handlers.saw_cancel.load());
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "two") + closeSend(2, 3));
  ASSERT_TRUE(expectPacket(c.peer(), {2, 1}, PacketKind::Message, "two"));
}

TEST_F(ServerFixture, PeerDroppingTheConnectionMidCallCancelsTheHandler) {
  ServedConn c(registry);
  c.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x"));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  c.peer().Shutdown();
  ASSERT_TRUE(handlers.block_returned.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(handlers.saw_cancel.load());
  ASSERT_TRUE(c.WaitEnded());
  EXPECT_EQ(c.result(), "manager closed: EOF");
}

TEST_F(ServerFixture, CancellingTheConnectionContextDuringAHandler) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  ServedConn c(registry, ctx);
  c.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x") + closeSend(1, 3));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  ctx->Cancel();
  ASSERT_TRUE(handlers.block_returned.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(handlers.saw_cancel.load());
  ASSERT_TRUE(c.WaitEnded());
  EXPECT_EQ(c.result(), "context canceled");
  // Nothing was sent for the abandoned call; the connection just ends.
  EXPECT_TRUE(c.peer().SeesEof());
}

// Releases a Stubborn handler on every way out of a test, before the connection (declared
// earlier) waits for it.
struct ReleaseOnExit {
  Event& release;
  ~ReleaseOnExit() { release.Notify(); }
};

TEST_F(ServerFixture, AHandlerThatIgnoresItsContextIsAbandonedAtEveryPoint) {
  const std::string call2 =
      invoke(2, 1, "/test.T/Echo") + message(2, 2, "two") + closeSend(2, 3);
  // Call 2's answer: Message (2, 1) "two", then CloseSend (2, 2).
  const std::string answer2 =
      Bytes({0x05, 0x02, 0x01, 0x03, 't', 'w', 'o', 0x0D, 0x02, 0x02, 0x00});
  struct Row {
    const char* name;
    // What the peer sends while the handler runs; null for shutting its sending down.
    std::optional<std::string> bytes;
    // Why the connection ends; null when it goes on to serve call 2.
    const char* reason;
  };
  const Row rows[] = {
      {"Close", frame(0x0B, 1, 4), nullptr},
      {"Error", frame(0x07, 1, 4, std::string(8, '\0') + "stop"), nullptr},
      {"newer Invoke", call2, nullptr},
      {"Invoke on its stream", invoke(1, 4, "/test.T/Echo"),
       "manager closed: protocol error: invoke on existing stream"},
      {"InvokeMetadata on its stream", frame(0x0F, 1, 4),
       "manager closed: internal error: unknown packet kind: InvokeMetadata"},
      {"kind 0 on its stream", frame(0x01, 1, 4),
       "manager closed: internal error: unknown packet kind: Kind(0)"},
      {"kind 4 on its stream", frame(0x09, 1, 4),
       "manager closed: internal error: unknown packet kind: Kind(4)"},
      {"kind 8 on its stream", frame(0x11, 1, 4),
       "manager closed: internal error: unknown packet kind: Kind(8)"},
      {"kind 63 on its stream", frame(0x7F, 1, 4),
       "manager closed: internal error: unknown packet kind: Kind(63)"},
      {"end of the peer's data", std::nullopt, "manager closed: EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestHandlers h;
    MethodRegistry reg;
    ASSERT_TRUE(reg.Register(h, description).ok());
    ServedConn c(reg);
    ReleaseOnExit release{h.release};
    c.peer().Send(invoke(1, 1, "/test.T/Stubborn") + message(1, 2, "x") + closeSend(1, 3));
    ASSERT_TRUE(h.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
    const Event* call_done = h.call_done.load();
    ASSERT_NE(call_done, nullptr);
    if (row.bytes) {
      c.peer().Send(*row.bytes);
    } else {
      ::shutdown(c.peer().conn().fd(), SHUT_WR);
    }
    // The connection's thread read it while the handler runs: the call is abandoned at once.
    ASSERT_TRUE(call_done->WaitUntil(std::chrono::steady_clock::now() + 10s));
    if (row.reason != nullptr) {
      // The connection ends without a byte, while the handler still runs.
      EXPECT_TRUE(c.peer().SeesEof());
      EXPECT_FALSE(h.block_returned.fired());
      h.release.Notify();
      ASSERT_TRUE(c.WaitEnded());
      EXPECT_EQ(c.result(), row.reason);
      continue;
    }
    if (*row.bytes != call2) c.peer().Send(call2);
    // The handler's reply ("late") is dropped: the first bytes the peer gets are call 2's.
    h.release.Notify();
    EXPECT_EQ(c.peer().Read(answer2.size()), answer2);
  }
}

TEST_F(ServerFixture, ALongHandlerGivesItsRequestsReservationBack) {
  // Room for one 200,000-byte request at a time: its read buffer grows to 204,102 bytes and
  // its data takes 200,000.
  ReadBudget budget(204102 + 200000);
  ManagerOptions options;
  options.read_budget = &budget;
  ServedConn slow(registry, Context::Background(), 10s, options);
  ReleaseOnExit release{handlers.release};
  // 200,000 = 0xC0 0x9A 0x0C.
  const std::string big(200000, 'b');
  const std::string big_message = Bytes({0x05, 0x01, 0x02, 0xC0, 0x9A, 0x0C}) + big;
  slow.peer().Send(invoke(1, 1, "/test.T/Stubborn") + big_message + closeSend(1, 3));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  // Decoded before the handler ran: nothing of the budget is held while it runs.
  ASSERT_TRUE(vorrel::testing::WaitFor([&] { return budget.used() == 0; }, 10s));
  ServedConn other(registry, Context::Background(), 10s, options);
  other.peer().Send(invoke(1, 1, "/test.T/Echo") + big_message + closeSend(1, 3));
  ASSERT_TRUE(expectPacket(other.peer(), {1, 1}, PacketKind::Message, big));
}

TEST_F(ServerFixture, StalledReadersEndAtTheirDeadlineAndLargeCallsGoOn) {
  // Peers that stop 150,000 bytes into 200,000-byte frames hold the read buffers they grew
  // (up to 204,102 bytes each) until their deadline; a budget of 300,000 has no room beside
  // one of them for a 100,000-byte request (104,102 for its buffer, then its data).
  ReadBudget budget(300000);
  ManagerOptions options;
  options.read_budget = &budget;
  options.read_stall_timeout = 300ms;
  std::vector<std::unique_ptr<ServedConn>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<ServedConn>(registry, Context::Background(), 10s, options));
    stalled.back()->peer().Send(invoke(1, 1, "/test.T/Echo") +
                                Bytes({0x05, 0x01, 0x02, 0xC0, 0x9A, 0x0C}) +
                                std::string(150000, 's'));
  }
  ASSERT_TRUE(vorrel::testing::WaitFor([&] { return budget.used() >= 204102; }, 10s));
  ServedConn good(registry, Context::Background(), 10s, options);
  const std::string big(100000, 'g');
  // 100,000 = 0xA0 0x8D 0x06.
  good.peer().Send(invoke(1, 1, "/test.T/Echo") + Bytes({0x05, 0x01, 0x02, 0xA0, 0x8D, 0x06}) +
                   big + closeSend(1, 3));
  ASSERT_TRUE(expectPacket(good.peer(), {1, 1}, PacketKind::Message, big));
  ASSERT_TRUE(expectPacket(good.peer(), {1, 2}, PacketKind::CloseSend, ""));
  for (auto& s : stalled) {
    EXPECT_TRUE(s->peer().SeesEof());
    ASSERT_TRUE(s->WaitEnded());
    EXPECT_EQ(s->result(), "manager closed: read: connection timed out");
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ServerFixture, AReplyOfSeveralFramesIsCutShortByANewInvoke) {
  ServedConn c(registry);
  // 4 MiB reply: far more than the socket buffers, so the server blocks mid-reply until the
  // peer reads, and the reader thread sees Invoke (2) meanwhile.
  c.peer().Send(invoke(1, 1, "/test.T/Sized") + message(1, 2, "4194304") + closeSend(1, 3));
  c.peer().Send(invoke(2, 1, "/test.T/Echo") + message(2, 2, "two") + closeSend(2, 3));
  std::string got;
  bool stream2_done = false;
  bool stream1_done = false;
  size_t stream1_bytes = 0;
  bool after_stream2 = false;
  while (!stream2_done) {
    Result<Packet> p = c.peer().Next();
    ASSERT_TRUE(p.ok()) << p.error().text();
    if (p->id.stream == 1) {
      EXPECT_FALSE(after_stream2) << "stream 1 continued after stream 2 began";
      stream1_bytes += p->data.size();
      stream1_done = true;
    } else {
      after_stream2 = true;
      if (p->kind == PacketKind::CloseSend) stream2_done = true;
    }
  }
  // The peer's reader drops the cut packet; the complete packet would have had 4 MiB.
  EXPECT_FALSE(stream1_done) << stream1_bytes;
}

TEST_F(ServerFixture, TwoConnectionsAreServedInParallel) {
  ServedConn a(registry);
  ServedConn b(registry);
  a.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x") + closeSend(1, 3));
  b.peer().Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x") + closeSend(1, 3));
  // Both handlers are running at the same time.
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(handlers.second_block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  handlers.release.Notify();
  ASSERT_TRUE(expectPacket(a.peer(), {1, 1}, PacketKind::Message, "late"));
  ASSERT_TRUE(expectPacket(b.peer(), {1, 1}, PacketKind::Message, "late"));
}

// ---- registry

using TestEntry = MethodEntry<testing::TestHandlers>;

class TableDescription : public Description<testing::TestHandlers> {
 public:
  explicit TableDescription(std::vector<TestEntry> rows) : rows_(std::move(rows)) {}
  int NumMethods() const override { return static_cast<int>(rows_.size()); }
  TestEntry Method(int i) const override { return rows_[i]; }

 private:
  std::vector<TestEntry> rows_;
};

TestEntry unary(std::string path) {
  static testing::BytesCodec codec;
  return UnaryEntry<testing::TestHandlers, testing::BytesRecord, testing::BytesRecord>(
      std::move(path), codec, Blocking::kAnswersAtOnce,
      [](testing::TestHandlers&, CallContext&,
         const testing::BytesRecord&) -> Result<std::unique_ptr<testing::BytesRecord>> {
        return std::unique_ptr<testing::BytesRecord>();
      });
}

// A streaming method: its handler receives the call's Messages from the stream, beside the
// connection's reader, until the peer's CloseSend, and replies with them joined (after the
// request decoded for it, in the kStreamWithRequest shape).
class JoinCall final : public MethodCall, private PayloadSource {
 public:
  Status Decode(std::string_view data) override {
    joined_.assign(data);
    return OkStatus();
  }
  Result<const PayloadSource*> Run(CallContext& /*ctx*/, Stream& stream) override {
    for (;;) {
      testing::BytesRecord next;
      Status st = testing::ReceiveInto(stream, codec_, next);
      if (!st.ok()) {
        if (st.error().IsEof()) return static_cast<const PayloadSource*>(this);
        return std::move(st).error();
      }
      joined_ += next.v;
    }
  }

 private:
  Status EncodeAppend(std::string& buf) const override {
    buf.append(joined_);
    return OkStatus();
  }
  testing::BytesCodec codec_;
  std::string joined_;
};

class JoinMethod final : public BoundMethod {
 public:
  std::unique_ptr<MethodCall> NewCall() const override { return std::make_unique<JoinCall>(); }
};

TestEntry streaming(std::string path, MethodShape shape) {
  TestEntry entry;
  entry.path = std::move(path);
  entry.shape = shape;
  entry.bind = [](testing::TestHandlers&) -> std::unique_ptr<BoundMethod> {
    return std::make_unique<JoinMethod>();
  };
  entry.present = true;
  return entry;
}

TEST_F(ServerFixture, StreamingHandlersReceiveTheirLaterMessagesBesideTheReader) {
  TableDescription table({streaming("/s/Stream", MethodShape::kStream),
                          streaming("/s/WithRequest", MethodShape::kStreamWithRequest)});
  testing::TestHandlers h;
  MethodRegistry reg;
  ASSERT_TRUE(reg.Register(h, table).ok());
  ServedConn c(reg);
  c.peer().Send(invoke(1, 1, "/s/Stream") + message(1, 2, "a") + message(1, 3, "b") +
                closeSend(1, 4));
  EXPECT_EQ(c.peer().Read(10),
            Bytes({0x05, 0x01, 0x01, 0x02, 'a', 'b', 0x0D, 0x01, 0x02, 0x00}));
  c.peer().Send(invoke(2, 1, "/s/WithRequest") + message(2, 2, "first") + message(2, 3, "c") +
                closeSend(2, 4));
  EXPECT_EQ(c.peer().Read(14), Bytes({0x05, 0x02, 0x01, 0x06, 'f', 'i', 'r', 's', 't', 'c',
                                      0x0D, 0x02, 0x02, 0x00}));
}

TEST(MethodRegistry, UnknownMethodQuotesABoundedPrefix) {
  const std::string prefix = "protocol error: unknown rpc: ";
  struct Row {
    const char* name;
    std::string path;
    std::string text;
  };
  const Row rows[] = {
      {"ordinary", "/vorrel.Vorrel/cpuusage", prefix + "\"/vorrel.Vorrel/cpuusage\""},
      {"exactly at the bound", std::string(1024, 'a'),
       prefix + "\"" + std::string(1024, 'a') + "\""},
      {"one byte over", std::string(1025, 'a'),
       prefix + "\"" + std::string(1024, 'a') + "\"... (1025 bytes)"},
      // The cut would split the two bytes of U+00E9: it moves before them.
      {"cut inside a character", std::string(1023, 'a') + "\xC3\xA9" + "zz",
       prefix + "\"" + std::string(1023, 'a') + "\"... (1027 bytes)"},
      {"invalid bytes", std::string(4194304, '\xFF'),
       prefix + QuoteControls(std::string(1024, '\xFF')) + "... (4194304 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UnknownMethod(row.path).text(), row.text);
  }
}

TEST(MethodRegistry, RegistrationFailures) {
  TestEntry absent;
  TestEntry invalid = unary("/b");
  invalid.shape = MethodShape::kInvalid;
  TestEntry unbound = unary("/b");
  unbound.bind = nullptr;
  TestEntry stream_unbound = unbound;
  stream_unbound.shape = MethodShape::kStream;
  TestEntry stream = unary("/s");
  stream.shape = MethodShape::kStream;
  TestEntry stream_with_request = unary("/r");
  stream_with_request.shape = MethodShape::kStreamWithRequest;
  struct Row {
    const char* name;
    std::vector<TestEntry> rows;
    const char* error;
    size_t filed;
  };
  const Row rows[] = {
      {"all good", {unary("/a"), unary("/b")}, nullptr, 2},
      {"same path twice", {unary("/a"), unary("/a")}, nullptr, 1},
      {"streaming shapes", {stream, stream_with_request}, nullptr, 2},
      {"entry not present", {unary("/a"), unary("/b"), absent, unary("/c")},
       "Description returned invalid method for index 2", 2},
      {"unknown shape", {unary("/a"), invalid}, "unknown method type: invalid", 1},
      {"unary without binding", {unary("/a"), unbound},
       "unknown method type: unary without codec, request type or adaptor", 1},
      {"stream without binding", {stream_unbound},
       "unknown method type: stream without codec, request type or adaptor", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MethodRegistry reg;
    TableDescription d(row.rows);
    testing::TestHandlers handlers;
    Status st = reg.Register(handlers, d);
    if (row.error == nullptr) {
      EXPECT_TRUE(st.ok());
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.error);
    }
    EXPECT_EQ(reg.size(), row.filed);
  }
}

// ---- serve loop

// A listener that hands out scripted results, then blocks until closed.
class ScriptListener : public Listener {
 public:
  void Add(Result<std::unique_ptr<Conn>> r) {
    MutexLock lock(mu_);
    script_.push_back(std::move(r));
    cv_.NotifyAll();
  }
  Result<std::unique_ptr<Conn>> Accept() override {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&] {
      mu_.AssertHeld();
      return closed_ || !script_.empty(); });
    if (!script_.empty()) {
      Result<std::unique_ptr<Conn>> r = std::move(script_.front());
      script_.pop_front();
      ++accepts_;
      return r;
    }
    return Error::FromErrno("accept", EBADF);
  }
  Status Close() override {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
    return OkStatus();
  }
  std::string Address() const override { return "script:0"; }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Result<std::unique_ptr<Conn>>> script_ VORREL_GUARDED_BY(mu_);
  bool closed_ VORREL_GUARDED_BY(mu_) = false;
  int accepts_ VORREL_GUARDED_BY(mu_) = 0;
};

TEST(TemporaryAcceptErrors, Classification) {
  for (int e : {EINTR, EMFILE, ENFILE, EAGAIN, EWOULDBLOCK, ETIMEDOUT, ECONNRESET, ECONNABORTED}) {
    EXPECT_TRUE(IsTemporaryAcceptError(Error::FromErrno("accept", e))) << e;
  }
  for (int e : {EBADF, EINVAL, ENOTSOCK, EPERM}) {
    EXPECT_FALSE(IsTemporaryAcceptError(Error::FromErrno("accept", e))) << e;
  }
  EXPECT_FALSE(IsTemporaryAcceptError(Error("accept: something")));
}

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecondForMissingDescriptors) {
  using std::chrono::milliseconds;
  AcceptBackoff backoff;
  const Error emfile = Error::FromErrno("accept", EMFILE);
  const Error enfile = Error::FromErrno("accept", ENFILE);
  std::vector<long> pauses;
  for (int i = 0; i < 10; ++i) pauses.push_back(backoff.After(i % 2 ? enfile : emfile).count());
  EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  // Other temporary errors are retried at once and leave the pause where it was.
  EXPECT_EQ(backoff.After(Error::FromErrno("accept", ECONNABORTED)), milliseconds(0));
  EXPECT_EQ(backoff.After(emfile), milliseconds(1000));
  backoff.Reset();
  EXPECT_EQ(backoff.After(emfile), milliseconds(5));
}

TEST_F(ServerFixture, ServeRetriesTemporaryErrorsAndStopsAtTheFirstOther) {
  ScriptListener listener;
  RpcServer server(registry);
  auto pair = SocketPair();
  ASSERT_TRUE(pair.ok());
  Peer peer(std::move(pair->first));
  listener.Add(Error::FromErrno("accept", EMFILE));
  listener.Add(Error::FromErrno("accept", ECONNABORTED));
  listener.Add(std::unique_ptr<Conn>(std::make_unique<FdConn>(std::move(pair->second))));
  Status result;
  Event served;
  std::thread t([&] {
    result = server.Serve(Context::Background(), listener);
    served.Notify();
  });
  // Still serving after two temporary errors: a call goes through, and blocks in its handler.
  peer.Send(invoke(1, 1, "/test.T/Block") + message(1, 2, "x") + closeSend(1, 3));
  ASSERT_TRUE(handlers.block_started.WaitUntil(std::chrono::steady_clock::now() + 10s));
  listener.Add(Error::FromErrno("accept", EINVAL));
  // Serve cancels the connection and waits for the handler before returning.
  ASSERT_TRUE(served.WaitUntil(std::chrono::steady_clock::now() + 10s));
  t.join();
  EXPECT_TRUE(handlers.block_returned.fired());
  EXPECT_TRUE(handlers.saw_cancel.load());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "accept: invalid argument");
  EXPECT_TRUE(peer.SeesEof());
}

TEST_F(ServerFixture, ServeReturnsNoErrorOnceItsContextIsCancelled) {
  ScriptListener listener;
  RpcServer server(registry);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  Status result = Error("not returned");
  std::thread t([&] { result = server.Serve(ctx, listener); });
  ctx->Cancel();
  t.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace vorrel::rpc
