#include "rpc/wire.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/test_peer.h"
#include "tests/util/test_util.h"

namespace vorrel::rpc {
namespace {

using testing::Bytes;

// A byte source that hands out `data` in reads of at most `chunk` bytes, then "EOF".
class ChunkConn : public Conn {
 public:
  ChunkConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return Error::Eof();
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    return n;
  }
  Status Write(std::span<const uint8_t> data) override {
    if (fail_writes) return Error("write: broken pipe");
    writes.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
    return OkStatus();
  }
  Status Close() override { return OkStatus(); }

  std::vector<std::string> writes;
  bool fail_writes = false;
  int reads_ = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

constexpr uint64_t kMax64 = ~uint64_t{0};

TEST(Varint, ReadsTenByteFormsAndRejectsLonger) {
  struct Row {
    const char* name;
    std::string bytes;
    VarintRead want;
    uint64_t value;
    size_t len;
  };
  const std::string nine_ff(9, '\xFF');
  const Row rows[] = {
      {"zero", Bytes({0x00}), VarintRead::kOk, 0, 1},
      {"one byte max", Bytes({0x7F}), VarintRead::kOk, 127, 1},
      {"two bytes", Bytes({0xAC, 0x02}), VarintRead::kOk, 300, 2},
      {"tenth byte 0x01", nine_ff + Bytes({0x01}), VarintRead::kOk, kMax64, 10},
      {"tenth byte 0x7F keeps only bit 0", nine_ff + Bytes({0x7F}), VarintRead::kOk, kMax64, 10},
      {"tenth byte 0x80", nine_ff + Bytes({0x80}), VarintRead::kTooLong, 0, 0},
      {"tenth byte 0xFF", nine_ff + Bytes({0xFF, 0x01}), VarintRead::kTooLong, 0, 0},
      {"cut short", Bytes({0x80, 0x80}), VarintRead::kIncomplete, 0, 0},
      {"empty", "", VarintRead::kIncomplete, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t v = 0;
    size_t len = 0;
    EXPECT_EQ(ReadVarint(row.bytes, &v, &len), row.want);
    if (row.want == VarintRead::kOk) {
      EXPECT_EQ(v, row.value);
      EXPECT_EQ(len, row.len);
    }
  }
}

TEST(Varint, WritesTheShortestForm) {
  struct Row {
    uint64_t v;
    std::string bytes;
  };
  const Row rows[] = {
      {0, Bytes({0x00})},
      {1, Bytes({0x01})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xAC, 0x02})},
      {65536, Bytes({0x80, 0x80, 0x04})},
      {kMax64, std::string(9, '\xFF') + Bytes({0x01})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.v);
    std::string out;
    AppendVarint(out, row.v);
    EXPECT_EQ(out, row.bytes);
  }
}

TEST(Frame, ParsesHeaderByteAndFields) {
  struct Row {
    const char* name;
    std::string bytes;
    PacketKind kind;
    bool done;
    bool control;
    PacketId id;
    std::string data;
  };
  const Row rows[] = {
      {"done Message", Bytes({0x05, 0x01, 0x01, 0x00}), PacketKind::Message, true, false, {1, 1},
       ""},
      {"done Invoke", Bytes({0x03, 0x02, 0x07, 0x02, 'h', 'i'}), PacketKind::Invoke, true, false,
       {2, 7}, "hi"},
      {"done CloseSend", Bytes({0x0D, 0x01, 0x03, 0x00}), PacketKind::CloseSend, true, false,
       {1, 3}, ""},
      {"done Error", Bytes({0x07, 0x01, 0x01, 0x00}), PacketKind::Error, true, false, {1, 1}, ""},
      {"unfinished Message", Bytes({0x04, 0x05, 0x06, 0x01, 'z'}), PacketKind::Message, false,
       false, {5, 6}, "z"},
      {"control", Bytes({0x85, 0x00, 0x00, 0x00}), PacketKind::Message, true, true, {0, 0}, ""},
      {"kind 63", Bytes({0x7F, 0x01, 0x01, 0x00}), static_cast<PacketKind>(63), true, false,
       {1, 1}, ""},
      {"ten-byte stream id", Bytes({0x05}) + std::string(9, '\xFF') + Bytes({0x01, 0x01, 0x00}),
       PacketKind::Message, true, false, {kMax64, 1}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string input = row.bytes + "rest";
    auto r = ParseFrame(input);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    const Frame& f = (*r)->frame;
    EXPECT_EQ(f.kind, row.kind);
    EXPECT_EQ(f.done, row.done);
    EXPECT_EQ(f.control, row.control);
    EXPECT_EQ(f.id, row.id);
    EXPECT_EQ(f.data, row.data);
    EXPECT_EQ((*r)->rest, "rest");
    // The data refers into the input.
    if (!row.data.empty()) {
      EXPECT_EQ(f.data.data(), input.data() + row.bytes.size() - row.data.size());
    }
    // Every proper prefix is incomplete.
    for (size_t n = 0; n < row.bytes.size(); ++n) {
      auto p = ParseFrame(std::string_view(row.bytes).substr(0, n));
      ASSERT_TRUE(p.ok());
      EXPECT_FALSE(p->has_value()) << n;
    }
  }
}

TEST(Frame, OverlongVarintIsTheTransportError) {
  std::string bytes = Bytes({0x05, 0x01}) + std::string(10, '\x80') + Bytes({0x01, 0x00});
  auto r = ParseFrame(bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "rpc: varint too long");
}

TEST(Frame, EncodesLikeTheWire) {
  std::string out;
  AppendFrame(out, Frame{"", {1, 1}, PacketKind::Message, true, false});
  EXPECT_EQ(out, Bytes({0x05, 0x01, 0x01, 0x00}));
  out.clear();
  AppendFrame(out, Frame{"ab", {3, 300}, PacketKind::Invoke, false, true});
  EXPECT_EQ(out, Bytes({0x82, 0x03, 0xAC, 0x02, 0x02, 'a', 'b'}));
}

TEST(PacketKind, TextForm) {
  EXPECT_EQ(KindName(PacketKind::Invoke), "Invoke");
  EXPECT_EQ(KindName(PacketKind::InvokeMetadata), "InvokeMetadata");
  EXPECT_EQ(KindName(static_cast<PacketKind>(4)), "Kind(4)");
  EXPECT_EQ(KindName(static_cast<PacketKind>(0)), "Kind(0)");
  EXPECT_EQ(KindName(static_cast<PacketKind>(8)), "Kind(8)");
}

// Reads every packet of `bytes` (fed in reads of `chunk` bytes) until the first error.
struct ReadAll {
  std::vector<Packet> packets;
  std::string error;
};
ReadAll readAll(const std::string& bytes, size_t chunk) {
  ChunkConn conn(bytes, chunk);
  PacketReader reader(conn);
  ReadAll out;
  for (;;) {
    Packet p;
    Status st = reader.ReadPacket(p);
    if (!st.ok()) {
      out.error = st.error().text();
      return out;
    }
    out.packets.push_back(std::move(p));
  }
}

TEST(PacketReader, AssemblyAndIdentifierRules) {
  struct Want {
    PacketId id;
    PacketKind kind;
    std::string data;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<Want> packets;
    const char* error;
  };
  const Row rows[] = {
      {"first packet on stream 0", Bytes({0x05, 0x00, 0x05, 0x00}), {},
       "protocol error: id monotonicity violation"},
      {"first packet (1, 0)", Bytes({0x05, 0x01, 0x00, 0x00}), {},
       "protocol error: id monotonicity violation"},
      {"first packet (1, 1)", Bytes({0x05, 0x01, 0x01, 0x01, 'a'}),
       {{{1, 1}, PacketKind::Message, "a"}}, "EOF"},
      {"(3, 4) again after (3, 4)",
       Bytes({0x05, 0x03, 0x04, 0x00, 0x05, 0x03, 0x04, 0x00}),
       {{{3, 4}, PacketKind::Message, ""}}, "protocol error: id monotonicity violation"},
      {"(3, 5) and (4, 0) after (3, 4)",
       Bytes({0x05, 0x03, 0x04, 0x00, 0x0D, 0x03, 0x05, 0x00, 0x03, 0x04, 0x00, 0x01, 'p'}),
       {{{3, 4}, PacketKind::Message, ""},
        {{3, 5}, PacketKind::CloseSend, ""},
        {{4, 0}, PacketKind::Invoke, "p"}},
       "EOF"},
      // Message ID 2^64 - 1 is the last of its stream: the next packet is on a higher stream.
      {"(3, 0) after (3, 2^64 - 1)",
       Bytes({0x05, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
              0x05, 0x03, 0x00, 0x00}),
       {{{3, UINT64_MAX}, PacketKind::Message, ""}}, "protocol error: id monotonicity violation"},
      {"(4, 0) after (3, 2^64 - 1)",
       Bytes({0x05, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
              0x05, 0x04, 0x00, 0x00}),
       {{{3, UINT64_MAX}, PacketKind::Message, ""}, {{4, 0}, PacketKind::Message, ""}}, "EOF"},
      {"nothing after (2^64 - 1, 2^64 - 1)",
       Bytes({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
              0x05, 0x00, 0x00, 0x00}),
       {{{UINT64_MAX, UINT64_MAX}, PacketKind::Message, ""}},
       "protocol error: id monotonicity violation"},
      {"unfinished packet dropped by a later one",
       Bytes({0x04, 0x02, 0x01, 0x02, 'a', 'b', 0x05, 0x02, 0x02, 0x02, 'c', 'd'}),
       {{{2, 2}, PacketKind::Message, "cd"}}, "EOF"},
      {"frames of one packet are joined",
       Bytes({0x04, 0x02, 0x01, 0x02, 'a', 'b', 0x05, 0x02, 0x01, 0x02, 'c', 'd'}),
       {{{2, 1}, PacketKind::Message, "abcd"}}, "EOF"},
      {"kind change", Bytes({0x04, 0x02, 0x01, 0x01, 'a', 0x07, 0x02, 0x01, 0x00}), {},
       "protocol error: packet kind change"},
      {"control frame below the last id is skipped",
       Bytes({0x05, 0x03, 0x04, 0x00, 0x85, 0x01, 0x01, 0x01, 'x', 0x05, 0x03, 0x05, 0x00}),
       {{{3, 4}, PacketKind::Message, ""}, {{3, 5}, PacketKind::Message, ""}}, "EOF"},
      {"overlong varint", Bytes({0x05, 0x01}) + std::string(10, '\xFF') + Bytes({0x01, 0x00}),
       {}, "protocol error: rpc: varint too long"},
      {"unfinished frame at the end", Bytes({0x05, 0x01, 0x01, 0x05, 'a'}), {}, "EOF"},
      {"any kind is accepted", Bytes({0x09, 0x01, 0x01, 0x00}),
       {{{1, 1}, static_cast<PacketKind>(4), ""}}, "EOF"},
  };
  for (const Row& row : rows) {
    for (size_t chunk : {size_t{100000}, size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(chunk));
      ReadAll got = readAll(row.bytes, chunk);
      ASSERT_EQ(got.packets.size(), row.packets.size());
      for (size_t i = 0; i < got.packets.size(); ++i) {
        EXPECT_EQ(got.packets[i].id, row.packets[i].id);
        EXPECT_EQ(got.packets[i].kind, row.packets[i].kind);
        EXPECT_EQ(got.packets[i].data, row.packets[i].data);
      }
      EXPECT_EQ(got.error, row.error);
    }
  }
}

// 64 frames of 65,536 data bytes: headers 0x04 (unfinished Message), stream 1, message 1,
// length 0x80 0x80 0x04; the last one 0x05.
std::string fourMiB(bool one_more) {
  std::string out;
  const std::string data(65536, 'd');
  for (int i = 0; i < 64; ++i) {
    const bool last = i == 63 && !one_more;
    out += Bytes({last ? 0x05 : 0x04, 0x01, 0x01, 0x80, 0x80, 0x04});
    out += data;
  }
  if (one_more) out += Bytes({0x05, 0x01, 0x01, 0x01, 'e'});
  return out;
}

TEST(PacketReader, PacketLimitIsFourMiB) {
  ReadAll ok = readAll(fourMiB(false), 1 << 20);
  ASSERT_EQ(ok.packets.size(), 1u);
  EXPECT_EQ(ok.packets[0].data.size(), 4194304u);
  EXPECT_EQ(ok.error, "EOF");

  ReadAll over = readAll(fourMiB(true), 1 << 20);
  EXPECT_TRUE(over.packets.empty());
  EXPECT_EQ(over.error, "protocol error: data overflow");
}

TEST(PacketReader, FrameThatCanNeverCompleteOverflowsTheBuffer) {
  // A Message frame announcing 5,242,880 bytes (0x80 0x80 0xC0 0x02).
  // Header and data together one byte over 4,194,332.
  std::string bytes = Bytes({0x05, 0x01, 0x01, 0x80, 0x80, 0xC0, 0x02});
  bytes += std::string(4194333 - bytes.size(), 'd');
  ReadAll got = readAll(bytes, 1 << 20);
  EXPECT_TRUE(got.packets.empty());
  EXPECT_EQ(got.error, "protocol error: data overflow");

  // One byte less stays within the buffer limit and just waits for more.
  bytes.pop_back();
  EXPECT_EQ(readAll(bytes, 1 << 20).error, "EOF");
}

TEST(PacketReader, ReadBufferGrowsGeometrically) {
  // One frame of 20,000 data bytes needs three buffer sizes: 4096, 12,288, then what the
  // frame needs with read room (20,006 + 4096) rather than 28,672.
  std::string bytes = Bytes({0x05, 0x01, 0x01, 0xA0, 0x9C, 0x01}) + std::string(20000, 'a');
  ChunkConn conn(bytes, 1 << 20);
  PacketReader reader(conn);
  EXPECT_EQ(reader.buffer_capacity(), 0u);
  Packet p;
  ASSERT_TRUE(reader.ReadPacket(p).ok());
  EXPECT_EQ(p.data.size(), 20000u);
  EXPECT_EQ(reader.buffer_capacity(), 24102u);
  EXPECT_EQ(conn.reads_, 3);

  ChunkConn small(Bytes({0x05, 0x01, 0x01, 0x00}), 1 << 20);
  PacketReader r2(small);
  ASSERT_TRUE(r2.ReadPacket(p).ok());
  EXPECT_EQ(r2.buffer_capacity(), 4096u);
}

TEST(PacketReader, ALargeBufferShrinksOnceTheLargeFrameHasPassed) {
  // 100,000 data bytes grow the buffer to 126,976 bytes; then one small packet.
  std::string bytes = Bytes({0x05, 0x01, 0x01, 0xA0, 0x8D, 0x06}) + std::string(100000, 'a') +
                      Bytes({0x05, 0x01, 0x02, 0x01, 'z'});
  for (size_t chunk : {size_t{1} << 20, size_t{100006}}) {
    SCOPED_TRACE(chunk);
    ChunkConn conn(bytes, chunk);
    PacketReader reader(conn);
    Packet p;
    ASSERT_TRUE(reader.ReadPacket(p).ok());
    EXPECT_EQ(p.data.size(), 100000u);
    // The large frame is out of the buffer: it is small again at once, holding what follows.
    EXPECT_EQ(reader.buffer_capacity(), 8192u);
    ASSERT_TRUE(reader.ReadPacket(p).ok());
    EXPECT_EQ(p.data, "z");
    EXPECT_EQ(reader.ReadPacket(p).error().text(), "EOF");
    EXPECT_EQ(reader.buffer_capacity(), 8192u);
  }
}

TEST(PacketReader, AFrameOfTheLargestSizeNeedsNoMoreBufferThanItsOwnSize) {
  std::string bytes = Bytes({0x05, 0x01, 0x01});
  AppendVarint(bytes, kMaxPacketData);
  bytes += std::string(kMaxPacketData, 'a');
  ChunkConn conn(bytes, 1 << 20);
  PacketReader reader(conn);
  Packet p;
  ASSERT_TRUE(reader.ReadPacket(p).ok());
  EXPECT_EQ(p.data.size(), kMaxPacketData);
  EXPECT_LE(reader.buffer_capacity(), kMaxBufferedBytes + kReadRoom);
}

// A packet reader over one end of a socket pair, reading on its own thread; the test writes
// the peer's bytes to the other end.
struct SocketReader {
  explicit SocketReader(ReadBudget* budget, std::chrono::milliseconds stall = {}) {
    auto pair = SocketPair();
    EXPECT_TRUE(pair.ok());
    peer = std::make_unique<FdConn>(std::move(pair->first));
    conn = std::make_unique<FdConn>(std::move(pair->second));
    reader = std::make_unique<PacketReader>(*conn);
    reader->set_budget(budget, &abandon);
    reader->set_stall_timeout(stall);
  }
  ~SocketReader() {
    (void)peer->Close();
    if (thread.joinable()) thread.join();
  }
  void Write(std::string_view bytes) {
    ASSERT_TRUE(peer->Write(std::span<const uint8_t>(
                                reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                    .ok());
  }
  // Reads one packet on the reader's thread; `done` fires when it returned.
  void StartRead() {
    thread = std::thread([this] {
      result = reader->ReadPacket(packet);
      done.Notify();
    });
  }
  bool WaitDone() {
    const bool ok = done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (ok) thread.join();
    return ok;
  }

  std::atomic<bool> abandon{false};
  std::unique_ptr<FdConn> peer;
  std::unique_ptr<FdConn> conn;
  std::unique_ptr<PacketReader> reader;
  std::thread thread;
  Packet packet;
  Status result;
  Event done;
};

// Waits (bounded) until `budget` has `used` bytes taken.
bool budgetReaches(const ReadBudget& budget, size_t used) {
  return vorrel::testing::WaitFor([&] { return budget.used() == used; }, std::chrono::seconds(10));
}

// A Message frame (1, 1) announcing 100,000 data bytes, done.
const std::string kFrameHeader100k = Bytes({0x05, 0x01, 0x01, 0xA0, 0x8D, 0x06});
// What the read buffer grows to for it: 4096, 12,288, 28,672, 61,440, then the frame's 100,006
// bytes and 4096 of read room.
constexpr size_t kBuffer100k = 104102;

TEST(ReadBudget, AReservationFollowsTheFrameHeaderAndEndsWithItsPacket) {
  ReadBudget budget(ReadBudget::kProcessBytes);
  SocketReader r(&budget);
  r.StartRead();
  r.Write(kFrameHeader100k + std::string(70000, 'a'));
  // Inside the frame: the buffer it has grown to, no more than the frame needs.
  ASSERT_TRUE(budgetReaches(budget, kBuffer100k));
  r.Write(std::string(30000, 'a'));
  ASSERT_TRUE(r.WaitDone());
  ASSERT_TRUE(r.result.ok()) << r.result.error().text();
  EXPECT_EQ(r.packet.data.size(), 100000u);
  // The frame has passed: its buffer is small again; the packet's data is all that is held.
  EXPECT_EQ(r.reader->buffer_capacity(), 8192u);
  EXPECT_EQ(budget.used(), 100000u);
  r.reader->Recycle(r.packet);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(r.reader->reserved(), 0u);
}

TEST(ReadBudget, AReaderThatCannotHaveItsShareWaitsHoldingNothing) {
  // Room for one reader inside a 100,000-byte frame and one whole packet of it, not two.
  ReadBudget budget(kBuffer100k + 100000);
  SocketReader a(&budget);
  a.StartRead();
  a.Write(kFrameHeader100k + std::string(70000, 'a'));
  ASSERT_TRUE(budgetReaches(budget, kBuffer100k));

  // Small packets never wait.
  ChunkConn small_conn(Bytes({0x05, 0x01, 0x01, 0x02, 'h', 'i'}), 1 << 20);
  PacketReader small(small_conn);
  std::atomic<bool> never{false};
  small.set_budget(&budget, &never);
  Packet sp;
  ASSERT_TRUE(small.ReadPacket(sp).ok());
  EXPECT_EQ(sp.data, "hi");

  // Reader B's whole 100,000-byte packet needs its buffer and its data: it waits, holding
  // nothing, until it gives up or A's reservation goes back.
  for (bool abandon_b : {true, false}) {
    SCOPED_TRACE(abandon_b ? "reader abandoned" : "reservation given back");
    SocketReader b(&budget);
    b.Write(kFrameHeader100k + std::string(100000, 'b'));
    b.StartRead();
    EXPECT_EQ(budget.used(), kBuffer100k);
    if (abandon_b) {
      b.abandon = true;
      budget.Interrupt();
    } else {
      // A's peer hangs up: A fails, and its reservation goes back with the reader.
      (void)a.peer->Close();
      ASSERT_TRUE(a.WaitDone());
      EXPECT_EQ(a.result.error().text(), "EOF");
      a.reader.reset();
    }
    const bool ended = b.WaitDone();
    if (!ended) {
      b.abandon = true;
      budget.Interrupt();
    }
    ASSERT_TRUE(ended);
    if (abandon_b) {
      ASSERT_FALSE(b.result.ok());
      EXPECT_EQ(b.result.error().text(), "read budget: connection ending");
      EXPECT_EQ(budget.used(), kBuffer100k);
    } else {
      ASSERT_TRUE(b.result.ok()) << b.result.error().text();
      EXPECT_EQ(budget.used(), 100000u);
    }
  }
}

TEST(ReadBudget, ReadersThatHoldSomeWaitHoldingItAndCannotBlockEachOther) {
  // A frame (1, 1) announcing 200,000 data bytes: its buffer grows to 126,976 and then to
  // 204,102 bytes.
  const std::string header = Bytes({0x05, 0x01, 0x01, 0xC0, 0x9A, 0x0C});
  ReadBudget budget(204102 + 126976);
  // A stops 130,000 bytes into its frame, holding its grown buffer.
  SocketReader a(&budget);
  a.StartRead();
  a.Write(header + std::string(130000, 'a'));
  ASSERT_TRUE(budgetReaches(budget, 204102));
  // B's whole frame: its first step fits, its second does not; B waits holding the first.
  SocketReader b(&budget);
  b.StartRead();
  b.Write(header + std::string(200000, 'b'));
  ASSERT_TRUE(budgetReaches(budget, 204102 + 126976));
  // Its first step taken, B may still be reading up to it: only once B waits for the second
  // is A's turn certain to find every holder waiting.
  ASSERT_TRUE(vorrel::testing::WaitFor([&] { return budget.waiting_holders() == 1; },
                                       std::chrono::seconds(10)));
  EXPECT_FALSE(b.done.fired());
  // A's frame completes, and its data needs more too: now both wait, and one of them is let
  // through beyond the budget rather than both waiting for ever.
  a.Write(std::string(70000, 'a'));
  ASSERT_TRUE(a.WaitDone());
  ASSERT_TRUE(a.result.ok()) << a.result.error().text();
  EXPECT_EQ(a.packet.data, std::string(200000, 'a'));
  // A's packet is used: its memory goes back, and B's packet completes with it.
  a.reader->Recycle(a.packet);
  ASSERT_TRUE(b.WaitDone());
  ASSERT_TRUE(b.result.ok()) << b.result.error().text();
  EXPECT_EQ(b.packet.data, std::string(200000, 'b'));
  b.reader->Recycle(b.packet);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(PacketReader, AReaderStalledInsideAPacketFailsAtItsDeadline) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"inside a frame header", Bytes({0x05, 0x01})},
      {"inside a frame's data", kFrameHeader100k + std::string(70000, 'a')},
      {"between the frames of a packet", Bytes({0x04, 0x01, 0x01, 0x01, 'a'})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SocketReader r(nullptr, std::chrono::milliseconds(100));
    r.Write(row.bytes);
    r.StartRead();
    ASSERT_TRUE(r.WaitDone());
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.result.error().text(), "read: connection timed out");
  }
}

TEST(PacketReader, BetweenPacketsAReaderWaitsWithoutDeadline) {
  SocketReader r(nullptr, std::chrono::milliseconds(50));
  r.Write(Bytes({0x05, 0x01, 0x01, 0x01, 'a'}));
  ASSERT_TRUE(r.reader->ReadPacket(r.packet).ok());
  r.StartRead();
  // Several deadlines pass with the reader waiting for the next packet.
  EXPECT_FALSE(r.done.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300)));
  r.Write(Bytes({0x05, 0x01, 0x02, 0x01, 'b'}));
  ASSERT_TRUE(r.WaitDone());
  ASSERT_TRUE(r.result.ok()) << r.result.error().text();
  EXPECT_EQ(r.packet.data, "b");
}

TEST(PacketReader, AQuietConnectionHoldsNoReadBufferUntilItSpeaksAgain) {
  SocketReader r(nullptr);
  // Read on the reader's thread: what the reader holds when it gives its buffer back.
  std::atomic<int> released{0};
  std::atomic<size_t> capacity_then{1};
  r.reader->set_buffers_released([&] {
    capacity_then = r.reader->buffer_capacity();
    ++released;
  });
  r.Write(Bytes({0x05, 0x01, 0x01, 0x01, 'a'}));
  ASSERT_TRUE(r.reader->ReadPacket(r.packet).ok());
  EXPECT_GT(r.reader->buffer_capacity(), 0u);
  EXPECT_EQ(released.load(), 0) << "a packet that is there at once is read without letting go";
  r.StartRead();
  ASSERT_TRUE(vorrel::testing::WaitFor([&] { return released.load() == 1; },
                                       std::chrono::seconds(10)));
  EXPECT_EQ(capacity_then.load(), 0u);
  // The next packet is read whole into a new buffer, and one quiet spell releases once.
  r.Write(Bytes({0x05, 0x01, 0x02, 0x03, 'b', 'c', 'd'}));
  ASSERT_TRUE(r.WaitDone());
  ASSERT_TRUE(r.result.ok()) << r.result.error().text();
  EXPECT_EQ(r.packet.data, "bcd");
  EXPECT_EQ(released.load(), 1);
}

TEST(PacketReader, CompactsInsteadOfGrowingForAStreamOfSmallPackets) {
  // 2,000 packets of 100 data bytes on one stream, ids (1, 1), (1, 2), ...
  std::string bytes;
  for (uint64_t m = 1; m <= 2000; ++m) {
    bytes += Bytes({0x05, 0x01});
    AppendVarint(bytes, m);
    bytes += Bytes({0x64}) + std::string(100, 'q');
  }
  ChunkConn conn(bytes, 4096);
  PacketReader reader(conn);
  Packet p;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(reader.ReadPacket(p).ok()) << i;
  EXPECT_LE(reader.buffer_capacity(), 12288u);
  EXPECT_EQ(reader.ReadPacket(p).error().text(), "EOF");
}

TEST(PacketReader, ReusesTheLentBuffer) {
  std::string bytes = Bytes({0x05, 0x01, 0x01, 0x03, 'a', 'b', 'c', 0x05, 0x01, 0x02, 0x01, 'z'});
  ChunkConn conn(bytes, 1 << 20);
  PacketReader reader(conn);
  Packet p;
  p.data.reserve(64);
  const char* before = p.data.data();
  ASSERT_TRUE(reader.ReadPacket(p).ok());
  ASSERT_TRUE(reader.ReadPacket(p).ok());
  EXPECT_EQ(p.data, "z");
  EXPECT_EQ(p.data.data(), before);
}

TEST(FrameWriter, CoalescesSmallFramesAndWritesLargeOnesAtOnce) {
  ChunkConn sink("", 1);
  FrameWriter w(sink);
  EXPECT_FALSE(w.Unsent());
  ASSERT_TRUE(w.WritePacket({1, 1}, PacketKind::Message, "0123456789").ok());
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_TRUE(w.Unsent());
  ASSERT_TRUE(w.Flush().ok());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], Bytes({0x05, 0x01, 0x01, 0x0A}) + "0123456789");
  EXPECT_FALSE(w.Unsent());
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(sink.writes.size(), 1u);

  const std::string big(65536, 'b');
  ASSERT_TRUE(w.WritePacket({1, 2}, PacketKind::Message, big).ok());
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[1], Bytes({0x05, 0x01, 0x02, 0x80, 0x80, 0x04}) + big);
  EXPECT_FALSE(w.Unsent());
}

TEST(FrameWriter, WritesOnceTheBufferReaches4096Bytes) {
  ChunkConn sink("", 1);
  FrameWriter w(sink);
  const std::string data(1000, 'a');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.WritePacket({1, 1}, PacketKind::Message, data).ok());
  EXPECT_TRUE(sink.writes.empty());  // 4 frames of 1005 bytes
  ASSERT_TRUE(w.WritePacket({1, 1}, PacketKind::Message, data).ok());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), 5u * 1005);
}

TEST(FrameWriter, ResetDropsAndFailuresDropTheBuffer) {
  ChunkConn sink("", 1);
  FrameWriter w(sink);
  ASSERT_TRUE(w.WritePacket({1, 1}, PacketKind::Message, "abc").ok());
  w.Reset();
  EXPECT_FALSE(w.Unsent());
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_TRUE(sink.writes.empty());

  sink.fail_writes = true;
  ASSERT_TRUE(w.WritePacket({1, 1}, PacketKind::Message, "abc").ok());
  Status st = w.Flush();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_FALSE(w.Unsent());
  sink.fail_writes = false;
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_TRUE(sink.writes.empty());
}

TEST(FrameWriter, HeldFramesGoOutTogetherWithTheFirstUnheldOne) {
  ChunkConn sink("", 1);
  FrameWriter w(sink);
  // Three held frames fit in what a writer holds back.
  const std::string piece(kMaxHeldBytes / 4, 'p');
  for (uint64_t m = 1; m <= 3; ++m) {
    ASSERT_TRUE(w.WriteFrame(Frame{piece, {1, m}, PacketKind::Message, true, false},
                             /*hold=*/true)
                    .ok());
  }
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(w.WritePacket({1, 4}, PacketKind::Message, "end").ok());
  ASSERT_EQ(sink.writes.size(), 1u);
  std::string want;
  for (uint64_t m = 1; m <= 3; ++m) {
    AppendFrame(want, Frame{piece, {1, m}, PacketKind::Message, true, false});
  }
  AppendFrame(want, Frame{"end", {1, 4}, PacketKind::Message, true, false});
  EXPECT_EQ(sink.writes[0], want);

  // Held frames never make the writer hold more than kMaxHeldBytes.
  size_t held = 0;
  uint64_t m = 5;
  while (sink.writes.size() == 1) {
    ASSERT_TRUE(w.WriteFrame(Frame{piece, {1, m++}, PacketKind::Message, true, false}, true).ok());
    held += piece.size();
    ASSERT_LE(held, kMaxHeldBytes + piece.size());
  }
  EXPECT_GE(sink.writes[1].size(), kMaxHeldBytes);
  EXPECT_FALSE(w.Unsent());
  ASSERT_TRUE(w.FlushAndRelease().ok());
  EXPECT_EQ(sink.writes.size(), 2u);
}

TEST(FrameWriter, AFrameEncodedInPlaceIsTheFrameOfItsBytesOrNothing) {
  ChunkConn sink("", 1);
  FrameWriter w(sink);
  ASSERT_TRUE(w.WriteFrameWith(
                   {3, 1}, PacketKind::Message, 5,
                   [](std::string& buf) {
                     buf.append("hello");
                     return OkStatus();
                   },
                   false)
                  .ok());
  ASSERT_TRUE(w.Flush().ok());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], Bytes({0x05, 0x03, 0x01, 0x05}) + "hello");

  // An encoding of another size than announced, or one that fails, leaves nothing behind.
  ASSERT_TRUE(w.WritePacket({3, 2}, PacketKind::Message, "kept").ok());
  Status wrong = w.WriteFrameWith(
      {3, 3}, PacketKind::Message, 5,
      [](std::string& buf) {
        buf.append("toolong");
        return OkStatus();
      },
      true);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "internal error: encoded size differs from the announced one");
  Status failed = w.WriteFrameWith(
      {3, 3}, PacketKind::Message, 5,
      [](std::string& buf) {
        buf.append("ab");
        return Status(Error("no"));
      },
      false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no");
  ASSERT_TRUE(w.Flush().ok());
  ASSERT_EQ(sink.writes.size(), 2u);
  EXPECT_EQ(sink.writes[1], Bytes({0x05, 0x03, 0x02, 0x04}) + "kept");
}

TEST(ErrorPayload, Encodes) {
  std::string out;
  AppendErrorPayload(out, Error::Coded("Unimplemented", 12));
  EXPECT_EQ(out, Bytes({0, 0, 0, 0, 0, 0, 0, 0x0C}) + "Unimplemented");

  out.clear();
  AppendErrorPayload(out, Error("EOF"));
  EXPECT_EQ(out, Bytes({0, 0, 0, 0, 0, 0, 0, 0}) + "EOF");

  out.clear();
  AppendErrorPayload(out, Error::Coded("x", 0x0102030405060708));
  EXPECT_EQ(out, Bytes({1, 2, 3, 4, 5, 6, 7, 8}) + "x");
}

TEST(ErrorPayload, CodeComesFromTheCauseChain) {
  Error deep = Error::Wrap("a", Error::Wrap("b", Error::Wrap("c", Error::Coded("inner", 12))));
  std::string out;
  AppendErrorPayload(out, deep);
  EXPECT_EQ(out.substr(0, 8), Bytes({0, 0, 0, 0, 0, 0, 0, 0x0C}));
  EXPECT_EQ(out.substr(8), "a: b: c: inner");

  Error chain = Error::Coded("far", 7);
  for (int i = 0; i < 100; ++i) chain = Error::WrapKeepText(chain);
  out.clear();
  AppendErrorPayload(out, chain);
  EXPECT_EQ(out.substr(0, 8), std::string(8, '\0'));
}

TEST(ErrorPayload, Decodes) {
  Error shortp = DecodeErrorPayload("abcdefg");
  EXPECT_EQ(shortp.text().rfind("abcdefg", 0), 0u);
  EXPECT_NE(shortp.text(), "abcdefg");
  EXPECT_EQ(shortp.Code(), 0u);
  EXPECT_FALSE(shortp.own_code().has_value());

  Error plain = DecodeErrorPayload(std::string(8, '\0') + "boom");
  EXPECT_EQ(plain.text(), "boom");
  EXPECT_FALSE(plain.own_code().has_value());

  Error coded = DecodeErrorPayload(Bytes({0, 0, 0, 0, 0, 0, 0, 0x0C}) + "Unimplemented");
  EXPECT_EQ(coded.text(), "Unimplemented");
  EXPECT_EQ(coded.Code(), 12u);
}

TEST(Metadata, StrictDecoder) {
  struct Row {
    const char* name;
    std::string bytes;
    MetadataPairs want;
    const char* error;
  };
  const std::string overlong = std::string(10, '\x80') + Bytes({0x01});
  const Row rows[] = {
      {"k = val", Bytes({0x0A, 0x08, 0x0A, 0x01, 0x6B, 0x12, 0x03, 0x76, 0x61, 0x6C}),
       {{"k", "val"}}, nullptr},
      {"empty payload", "", {}, nullptr},
      {"empty value", Bytes({0x0A, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00}), {{"k", ""}}, nullptr},
      {"later value wins",
       Bytes({0x0A, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00, 0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01,
              'v'}),
       {{"k", "v"}}, nullptr},
      {"two keys",
       Bytes({0x0A, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1', 0x0A, 0x06, 0x0A, 0x01, 'b', 0x12,
              0x01, '2'}),
       {{"a", "1"}, {"b", "2"}}, nullptr},
      {"value missing", Bytes({0x0A, 0x03, 0x0A, 0x01, 0x6B}), {}, "invalid data"},
      {"wrong entry tag", Bytes({0x12, 0x00}), {}, "invalid data"},
      {"entry longer than payload", Bytes({0x0A, 0x09, 0x0A, 0x01, 'k', 0x12, 0x00}), {},
       "invalid data"},
      {"value before key", Bytes({0x0A, 0x05, 0x12, 0x01, 'k', 0x0A, 0x00}), {}, "invalid data"},
      {"bytes after the value",
       Bytes({0x0A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x00, 'x'}), {}, "invalid data"},
      {"value longer than entry", Bytes({0x0A, 0x05, 0x0A, 0x01, 'k', 0x12, 0x02}), {},
       "invalid data"},
      {"length cut short", Bytes({0x0A, 0x80}), {}, "invalid data"},
      {"overlong varint", Bytes({0x0A}) + overlong, {}, "rpc: varint too long"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<MetadataPairs> got = DecodeMetadata(row.bytes);
    if (row.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), row.error);
    }
  }
}

TEST(ErrorClasses, WrapOnceAndKeepTexts) {
  Error p = Error::OfClass(kProtocolError, "data overflow");
  EXPECT_EQ(p.text(), "protocol error: data overflow");
  EXPECT_EQ(Error::Classed(kProtocolError, p).text(), "protocol error: data overflow");
  EXPECT_EQ(Error::Classed(kManagerClosed, p).text(), "manager closed: protocol error: data overflow");
  EXPECT_EQ(Error::Classed(kProtocolError, VarintTooLong()).text(),
            "protocol error: rpc: varint too long");
}

}  // namespace
}  // namespace vorrel::rpc
