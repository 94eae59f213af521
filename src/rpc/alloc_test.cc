// The steady path allocates nothing per frame or per packet: the reader's buffer and the lent
// packet buffer are reused, and so are the writer's buffer and a stream's send buffer. Counts
// every operator new of this binary while the loops run.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "rpc/stream.h"
#include "rpc/test_peer.h"
#include "rpc/wire.h"

namespace {
std::atomic<long> g_allocs{0};
}  // namespace

// The replacements below pair malloc with free themselves; once they are inlined g++ no
// longer sees that this operator delete belongs to this operator new, and warns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vorrel::rpc {
namespace {

// Endless Message packets of 100 data bytes on stream 1, message IDs 1, 2, 3, ...
class EndlessConn : public Conn {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    while (buf.size() - n >= 110) {
      std::string_view f = next();
      std::memcpy(buf.data() + n, f.data(), f.size());
      n += f.size();
    }
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return OkStatus(); }
  Status Close() override { return OkStatus(); }

 private:
  std::string_view next() {
    frame_.clear();
    AppendFrame(frame_, Frame{data_, {1, ++m_}, PacketKind::Message, true, false});
    return frame_;
  }
  std::string data_ = std::string(100, 'a');
  std::string frame_ = std::string(128, '\0');
  uint64_t m_ = 0;
};

TEST(SteadyPath, ReadingPacketsAllocatesNothing) {
  EndlessConn conn;
  PacketReader reader(conn);
  Packet p;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(reader.ReadPacket(p).ok());
  const long before = g_allocs.load();
  for (int i = 0; i < 10000; ++i) {
    if (!reader.ReadPacket(p).ok()) FAIL();
  }
  EXPECT_EQ(g_allocs.load() - before, 0);
}

TEST(SteadyPath, WritingFramesAndSendingRecordsAllocatesNothing) {
  EndlessConn sink;
  FrameWriter writer(sink);
  testing::BytesCodec codec;
  Stream stream(Context::Background(), 1, writer, 0, nullptr);
  testing::BytesRecord rec{std::string(70000, 'r')};
  const std::string small(64, 's');
  // Two rounds: the second grows the writer's buffer once more (small frame + large frame).
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(stream.Send(testing::Encoded(codec, rec)).ok());
    ASSERT_TRUE(writer.WritePacket({2, 1}, PacketKind::Message, small).ok());
  }
  const long before = g_allocs.load();
  for (int i = 0; i < 1000; ++i) {
    if (!stream.Send(testing::Encoded(codec, rec)).ok()) FAIL();
    if (!writer.WritePacket({2, 1}, PacketKind::Message, small).ok()) FAIL();
  }
  EXPECT_EQ(g_allocs.load() - before, 0);
}

}  // namespace
}  // namespace vorrel::rpc
