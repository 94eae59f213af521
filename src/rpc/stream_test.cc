#include "rpc/stream.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/test_peer.h"
#include "tests/util/test_util.h"

namespace vorrel::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::BytesCodec;
using testing::BytesRecord;

// A byte sink that keeps what is written; writes fail while `fail` is set.
class SinkConn : public Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Error::Eof(); }
  Status Write(std::span<const uint8_t> data) override {
    MutexLock lock(mu_);
    if (fail) return Error("write: connection reset by peer");
    bytes_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return OkStatus();
  }
  Status Close() override { return OkStatus(); }
  std::string bytes() {
    MutexLock lock(mu_);
    return bytes_;
  }
  std::atomic<bool> fail{false};

 private:
  Mutex mu_;
  std::string bytes_ VORREL_GUARDED_BY(mu_);
};

std::vector<Frame> framesOf(const std::string& bytes) {
  std::vector<Frame> out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto r = ParseFrame(rest);
    if (!r.ok() || !r->has_value()) {
      ADD_FAILURE() << "unparsable output";
      break;
    }
    out.push_back((*r)->frame);
    rest = (*r)->rest;
  }
  return out;
}

Packet packet(uint64_t stream, uint64_t message, PacketKind kind, std::string data = "") {
  Packet p;
  p.id = {stream, message};
  p.kind = kind;
  p.data = std::move(data);
  return p;
}

struct StreamFixture : ::testing::Test {
  SinkConn sink;
  FrameWriter writer{sink};
  NoticeQueue notices{1};
  BytesCodec codec;
  std::shared_ptr<Stream> s =
      std::make_shared<Stream>(Context::Background(), 7, writer, 0, &notices);

  // Delivers a Message as the reader thread does: it blocks until consumed.
  std::thread deliver(std::string data) {
    return std::thread([this, data = std::move(data)] {
      Packet p = packet(7, 2, PacketKind::Message, data);
      (void)s->HandlePacket(p);
    });
  }
};

TEST_F(StreamFixture, RepliesAreSplitIntoFramesOfAtMost65536Bytes) {
  struct Row {
    size_t size;
    std::vector<size_t> frames;
  };
  const Row rows[] = {{0, {0}}, {10, {10}}, {65536, {65536}}, {65537, {65536, 1}},
                      {3 * 65536 + 5, {65536, 65536, 65536, 5}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    SinkConn out;
    FrameWriter w(out);
    Stream st(Context::Background(), 1, w, 0, nullptr);
    BytesRecord rec{std::string(row.size, 'r')};
    ASSERT_TRUE(st.Send(testing::Encoded(codec, rec)).ok());
    std::vector<Frame> frames = framesOf(out.bytes());
    ASSERT_EQ(frames.size(), row.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].data.size(), row.frames[i]);
      EXPECT_EQ(frames[i].id, (PacketId{1, 1}));
      EXPECT_EQ(frames[i].kind, PacketKind::Message);
      EXPECT_EQ(frames[i].done, i + 1 == frames.size());
    }
    if (row.size == 65536) {
      EXPECT_EQ(out.bytes().substr(0, 6), Bytes({0x05, 0x01, 0x01, 0x80, 0x80, 0x04}));
    }
  }
}

TEST_F(StreamFixture, SuccessfulCallSendsMessageOneThenCloseSendTwo) {
  std::thread reader = deliver("req");
  BytesRecord req;
  ASSERT_TRUE(testing::ReceiveInto(*s, codec, req).ok());
  reader.join();
  EXPECT_EQ(req.v, "req");
  ASSERT_TRUE(s->HandlePacket(packet(7, 3, PacketKind::CloseSend)).ok());
  EXPECT_FALSE(s->IsTerminated());

  BytesRecord reply{"ok"};
  ASSERT_TRUE(s->Send(testing::Encoded(codec, reply)).ok());
  ASSERT_TRUE(s->CloseSend().ok());
  EXPECT_EQ(sink.bytes(), Bytes({0x05, 0x07, 0x01, 0x02, 'o', 'k', 0x0D, 0x07, 0x02, 0x00}));
  EXPECT_TRUE(s->IsTerminated());
  EXPECT_TRUE(s->IsFinished());
  EXPECT_TRUE(s->context().cancelled());
  EXPECT_EQ(s->context().err()->text(), "context canceled");
  EXPECT_EQ(notices.size(), 1u);
  // A terminated stream ignores everything, even an Invoke.
  EXPECT_TRUE(s->HandlePacket(packet(7, 9, PacketKind::Invoke)).ok());
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(StreamFixture, WhatReceiveAndSendReturnInEachSituation) {
  struct Row {
    const char* name;
    std::function<void(Stream&)> setup;
    const char* receive;  // null: not tried (it would wait)
    uint64_t receive_code;
    const char* send;  // "" for success
  };
  const Row rows[] = {
      {"peer CloseSend before any Message",
       [](Stream& st) { (void)st.HandlePacket(packet(7, 2, PacketKind::CloseSend)); }, "EOF", 0,
       ""},
      {"peer Close", [](Stream& st) { (void)st.HandlePacket(packet(7, 2, PacketKind::Close)); },
       "EOF", 0, "rpc: remote closed the stream"},
      {"peer Error",
       [](Stream& st) {
         (void)st.HandlePacket(packet(7, 2, PacketKind::Error,
                                      Bytes({0, 0, 0, 0, 0, 0, 0, 0x0C}) + "Unimplemented"));
       },
       "Unimplemented", 12, "EOF"},
      {"cancelled", [](Stream& st) { st.Cancel(Error("gave up")); }, "gave up", 0, "EOF"},
      {"own sending closed", [](Stream& st) { (void)st.CloseSend(); }, nullptr, 0,
       "rpc: send closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SinkConn out;
    FrameWriter w(out);
    Stream st(Context::Background(), 7, w, 0, nullptr);
    row.setup(st);
    if (row.receive != nullptr) {
      BytesRecord rec;
      Status r = testing::ReceiveInto(st, codec, rec);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), row.receive);
      EXPECT_EQ(r.error().Code(), row.receive_code);
    }
    BytesRecord reply{"x"};
    Status sent = st.Send(testing::Encoded(codec, reply));
    EXPECT_EQ(sent.ok() ? std::string() : sent.error().text(), row.send);
  }
}

TEST_F(StreamFixture, DecodeAndEncodeFailures) {
  std::thread reader = deliver(Bytes({0xFF, 0x00}));
  BytesRecord req;
  Status r = testing::ReceiveInto(*s, codec, req);
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid record");

  BytesRecord bad{"unencodable"};
  Status sent = s->Send(testing::Encoded(codec, bad));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "cannot encode record");
  EXPECT_EQ(sink.bytes(), "");
}

TEST_F(StreamFixture, WriteFailureIsReturned) {
  sink.fail = true;
  BytesRecord reply{"x"};
  Status sent = s->Send(testing::Encoded(codec, reply));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "write: connection reset by peer");
}

TEST_F(StreamFixture, PacketsThatEndTheConnection) {
  struct Row {
    PacketKind kind;
    const char* error;
  };
  const Row rows[] = {
      {PacketKind::Invoke, "protocol error: invoke on existing stream"},
      {PacketKind::InvokeMetadata, "internal error: unknown packet kind: InvokeMetadata"},
      {static_cast<PacketKind>(4), "internal error: unknown packet kind: Kind(4)"},
      {static_cast<PacketKind>(0), "internal error: unknown packet kind: Kind(0)"},
      {static_cast<PacketKind>(9), "internal error: unknown packet kind: Kind(9)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    SinkConn out;
    FrameWriter w(out);
    NoticeQueue q(1);
    Stream st(Context::Background(), 7, w, 0, &q);
    // A packet for another stream is none of this stream's business.
    EXPECT_TRUE(st.HandlePacket(packet(8, 1, row.kind)).ok());
    EXPECT_FALSE(st.IsTerminated());
    Status h = st.HandlePacket(packet(7, 2, row.kind));
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().text(), row.error);
    EXPECT_TRUE(st.IsTerminated());
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(out.bytes(), "");
  }
}

TEST_F(StreamFixture, CloseSendOnceAndErrorsAfterIt) {
  ASSERT_TRUE(s->CloseSend().ok());
  ASSERT_TRUE(s->CloseSend().ok());
  ASSERT_TRUE(s->SendError(Error::Coded("Unimplemented", 12)).ok());
  EXPECT_EQ(sink.bytes(), Bytes({0x0D, 0x07, 0x01, 0x00, 0x07, 0x07, 0x02, 0x15, 0, 0, 0, 0, 0,
                                 0, 0, 0x0C}) +
                              "Unimplemented");
  EXPECT_TRUE(s->IsTerminated());
  // Terminated now: nothing more goes out.
  ASSERT_TRUE(s->SendError(Error("again")).ok());
  ASSERT_TRUE(s->Close().ok());
  ASSERT_TRUE(s->CloseSend().ok());
  EXPECT_EQ(sink.bytes().size(), 4u + 4 + 8 + 13);
}

TEST_F(StreamFixture, CloseSendsCloseAndCancelSendsNothing) {
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(sink.bytes(), Bytes({0x0B, 0x07, 0x01, 0x00}));
  EXPECT_TRUE(s->IsFinished());

  SinkConn out;
  FrameWriter w(out);
  NoticeQueue q(1);
  Stream st(Context::Background(), 3, w, 0, &q);
  st.Cancel(Error("context canceled"));
  st.Cancel(Error("twice"));
  EXPECT_TRUE(st.IsCancelled());
  EXPECT_TRUE(st.IsFinished());
  EXPECT_EQ(q.size(), 1u);
  ASSERT_TRUE(st.Close().ok());
  EXPECT_EQ(out.bytes(), "");
}

// Waits up to 10 s for `pred`.
bool eventually(const std::function<bool()>& pred) { return vorrel::testing::WaitFor(pred, 10s); }

TEST_F(StreamFixture, CancelWakesAWaitingReceive) {
  std::atomic<pid_t> receiver_tid{0};
  Status r;
  Event returned;
  std::thread receiver([&] {
    receiver_tid = static_cast<pid_t>(::gettid());
    BytesRecord rec;
    r = testing::ReceiveInto(*s, codec, rec);
    returned.Notify();
  });
  // Cancel only once Receive is parked: nothing else in it can sleep, and a cancel that came
  // first would not show whether a waiting receive is woken.
  const bool parked = eventually(
      [&] { return receiver_tid.load() != 0 && vorrel::testing::ThreadStateOf(receiver_tid.load()).sleeping; });
  if (!parked) s->Cancel(Error("context canceled"));
  ASSERT_TRUE(parked) << "Receive never waited";
  EXPECT_FALSE(returned.fired());
  s->Cancel(Error("context canceled"));
  const bool woken = returned.WaitUntil(std::chrono::steady_clock::now() + 10s);
  // A lost wake-up would leave the receiver waiting: wake it another way, so the test ends.
  if (!woken) s->DiscardFurtherMessages();
  receiver.join();
  ASSERT_TRUE(parked);
  ASSERT_TRUE(woken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(s->IsFinished());
  EXPECT_TRUE(s->context().cancelled());
}

TEST_F(StreamFixture, PeerCloseWhileHandlerRunsCancelsItsContextAtOnce) {
  std::thread reader = deliver("req");
  BytesRecord req;
  ASSERT_TRUE(testing::ReceiveInto(*s, codec, req).ok());
  reader.join();
  // The handler runs now: no send or receive in progress.
  ASSERT_TRUE(s->HandlePacket(packet(7, 3, PacketKind::Close)).ok());
  EXPECT_TRUE(s->context().cancelled());
  BytesRecord reply{"late"};
  EXPECT_FALSE(s->Send(testing::Encoded(codec, reply)).ok());
  ASSERT_TRUE(s->SendError(Error("late")).ok());
  EXPECT_EQ(sink.bytes(), "");
}

TEST_F(StreamFixture, SurplusMessagesAreDroppedOnceDiscarding) {
  std::thread reader = deliver("one");
  BytesRecord req;
  ASSERT_TRUE(testing::ReceiveInto(*s, codec, req).ok());
  reader.join();
  s->DiscardFurtherMessages();
  // Returns at once instead of waiting for a receive that never comes.
  EXPECT_TRUE(s->HandlePacket(packet(7, 3, PacketKind::Message, "two")).ok());
  EXPECT_TRUE(s->HandlePacket(packet(7, 4, PacketKind::CloseSend)).ok());
}

// A codec whose decode waits for `go`, to hold a receive in the middle of decoding.
class SlowCodec : public BytesCodec {
 public:
  Status Unmarshal(std::string_view data, BytesRecord& record) const override {
    decoding.Notify();
    go.Wait();
    return BytesCodec::Unmarshal(data, record);
  }
  mutable Event decoding;
  mutable Event go;
};

TEST_F(StreamFixture, ReaderKeepsItsBytesUntilTheDecodeEndsEvenIfTheSlotCloses) {
  SlowCodec slow;
  Event delivered;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::gettid());
    Packet p = packet(7, 2, PacketKind::Message, "payload");
    (void)s->HandlePacket(p);
    delivered.Notify();
  });
  BytesRecord rec;
  Status r;
  std::thread receiver([&] { r = testing::ReceiveInto(*s, slow, rec); });
  slow.decoding.Wait();
  // The reader waits in the slot for its bytes to be consumed.
  ASSERT_TRUE(
      eventually([&] { return reader_tid.load() != 0 && vorrel::testing::ThreadStateOf(reader_tid).sleeping; }));
  const long switches = vorrel::testing::ThreadStateOf(reader_tid).voluntary_switches;
  s->Cancel(Error("context canceled"));
  // Closing the slot wakes the reader. The bytes are still being decoded, so it must go back
  // to waiting instead of returning: wait until it has either returned or slept again.
  ASSERT_TRUE(eventually([&] {
    if (delivered.fired()) return true;
    vorrel::testing::ThreadState st = vorrel::testing::ThreadStateOf(reader_tid);
    return st.sleeping && st.voluntary_switches > switches;
  }));
  EXPECT_FALSE(delivered.fired());
  slow.go.Notify();
  receiver.join();
  reader.join();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(rec.v, "payload");
}

TEST_F(StreamFixture, SmallMessagesAreQueuedAndReceivedInOrderBeforeTheEnd) {
  // The reader hands over a full queue without waiting: all of this runs on one thread.
  for (size_t i = 0; i < Stream::kQueuedMessages; ++i) {
    Packet p = packet(7, 2 + i, PacketKind::Message, "m" + std::to_string(i));
    ASSERT_TRUE(s->HandleMessage(p).ok());
    // Its buffer was taken, an emptied one given back.
    EXPECT_TRUE(p.data.empty());
  }
  ASSERT_TRUE(s->HandlePacket(packet(7, 30, PacketKind::CloseSend)).ok());
  for (size_t i = 0; i < Stream::kQueuedMessages; ++i) {
    BytesRecord rec;
    if (i % 2 == 0) {
      ASSERT_TRUE(testing::ReceiveInto(*s, codec, rec).ok());
    } else {
      ASSERT_TRUE(s->ReceiveBytes(rec.v).ok());
    }
    EXPECT_EQ(rec.v, "m" + std::to_string(i));
  }
  std::string bytes;
  EXPECT_FALSE(s->TryReceiveBytes(bytes));
  Status end = s->ReceiveBytes(bytes);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().IsEof());
}

TEST_F(StreamFixture, AFullQueueHoldsTheReaderUntilOneIsTaken) {
  for (size_t i = 0; i < Stream::kQueuedMessages; ++i) {
    Packet p = packet(7, 2 + i, PacketKind::Message, "q");
    ASSERT_TRUE(s->HandleMessage(p).ok());
  }
  Event handed;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = static_cast<pid_t>(::gettid());
    Packet p = packet(7, 20, PacketKind::Message, "last");
    (void)s->HandleMessage(p);
    handed.Notify();
  });
  ASSERT_TRUE(eventually([&] {
    return reader_tid.load() != 0 && vorrel::testing::ThreadStateOf(reader_tid).sleeping;
  }));
  EXPECT_FALSE(handed.fired());
  std::string bytes;
  ASSERT_TRUE(s->TryReceiveBytes(bytes));
  EXPECT_EQ(bytes, "q");
  ASSERT_TRUE(eventually([&] { return handed.fired(); }));
  reader.join();
  for (size_t i = 1; i < Stream::kQueuedMessages; ++i) ASSERT_TRUE(s->TryReceiveBytes(bytes));
  ASSERT_TRUE(s->TryReceiveBytes(bytes));
  EXPECT_EQ(bytes, "last");
}

TEST_F(StreamFixture, CancellingDropsWhatIsQueued) {
  Packet p = packet(7, 2, PacketKind::Message, "dropped");
  ASSERT_TRUE(s->HandleMessage(p).ok());
  s->Cancel(Error("context canceled"));
  std::string bytes;
  EXPECT_FALSE(s->TryReceiveBytes(bytes));
  Status r = s->ReceiveBytes(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "context canceled");
  // A Message beyond 64 KiB is not queued: it waits in the slot, as HandlePacket has it.
  Stream big(Context::Background(), 8, writer, 0, nullptr);
  Packet large = packet(8, 2, PacketKind::Message, std::string(kSmallPacketBytes + 1, 'L'));
  std::thread reader([&] { (void)big.HandleMessage(large); });
  std::string got;
  ASSERT_TRUE(big.ReceiveBytes(got).ok());
  reader.join();
  EXPECT_EQ(got.size(), kSmallPacketBytes + 1);
  EXPECT_EQ(large.data.size(), kSmallPacketBytes + 1);
}

}  // namespace
}  // namespace vorrel::rpc
