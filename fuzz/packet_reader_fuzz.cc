// The packet reader over a byte stream that arrives in arbitrary pieces. The first two bytes of
// the input choose how the rest is cut into reads (each 1 to 64 bytes, or as many as the
// reader has room for); the remainder is the stream. Every packet returned must keep the reader's promises:
// identifiers strictly increasing, data within 4 MiB.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "base/conn.h"
#include "rpc/wire.h"

namespace {

class ChunkedConn final : public vorrel::Conn {
 public:
  ChunkedConn(std::string_view stream, uint16_t seed) : rest_(stream), state_(seed | 1u) {}

  vorrel::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (rest_.empty()) return vorrel::Error::Eof();
    state_ ^= state_ << 7;
    state_ ^= state_ >> 9;
    size_t want = (state_ & 0x8000) != 0 ? buf.size() : 1 + (state_ % 64);
    size_t n = std::min({want, buf.size(), rest_.size()});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  vorrel::Status Write(std::span<const uint8_t>) override { return vorrel::OkStatus(); }
  vorrel::Status Close() override { return vorrel::OkStatus(); }

 private:
  std::string_view rest_;
  uint16_t state_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t seed = static_cast<uint16_t>(data[0] << 8 | data[1]);
  ChunkedConn conn(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), seed);
  vorrel::rpc::PacketReader reader(conn);
  vorrel::rpc::Packet pkt;
  vorrel::rpc::PacketId previous{0, 0};
  for (;;) {
    vorrel::Status st = reader.ReadPacket(pkt);
    if (!st.ok()) break;
    if (!(previous < pkt.id)) std::abort();
    if (pkt.data.size() > vorrel::rpc::kMaxPacketData) std::abort();
    previous = pkt.id;
  }
  return 0;
}
