// Transport benchmarks: frame encoding and parsing, packet reading from memory, and unary calls
// over a socketpair (no TLS) against the echo method of the test description.

#include <cstring>

#include <benchmark/benchmark.h>

#include "rpc/rpc_bench.h"
#include "rpc/test_peer.h"
#include "rpc/wire.h"

namespace vorrel::rpc {
namespace {

void BM_FrameEncode(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  std::string buf;
  uint64_t m = 0;
  for (auto _ : state) {
    buf.clear();
    for (int i = 0; i < 64; ++i) {
      AppendFrame(buf, Frame{data, {1, ++m}, PacketKind::Message, true, false});
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * 64 * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_FrameEncode)->Arg(64)->Arg(65536);

void BM_FrameParse(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'd');
  std::string buf;
  for (uint64_t m = 1; m <= 64; ++m) {
    AppendFrame(buf, Frame{data, {1, m}, PacketKind::Message, true, false});
  }
  for (auto _ : state) {
    std::string_view rest = buf;
    while (!rest.empty()) {
      auto r = ParseFrame(rest);
      benchmark::DoNotOptimize(r);
      rest = (*r)->rest;
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_FrameParse)->Arg(64)->Arg(65536);

// Hands out the same encoded packets for ever, in reads of at most `chunk` bytes; message IDs
// keep growing because each round uses a higher stream ID.
class LoopConn : public Conn {
 public:
  LoopConn(size_t size, size_t chunk) : size_(size), chunk_(chunk) { refill(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) refill();
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return OkStatus(); }
  Status Close() override { return OkStatus(); }

 private:
  void refill() {
    bytes_.clear();
    pos_ = 0;
    const std::string data(size_, 'p');
    ++stream_;
    for (uint64_t m = 1; m <= 16; ++m) {
      AppendFrame(bytes_, Frame{data, {stream_, m}, PacketKind::Message, true, false});
    }
  }
  size_t size_;
  size_t chunk_;
  std::string bytes_;
  size_t pos_ = 0;
  uint64_t stream_ = 0;
};

void BM_PacketRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  LoopConn conn(size, 65536);
  PacketReader reader(conn);
  Packet p;
  for (auto _ : state) {
    Status st = reader.ReadPacket(p);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_PacketRead)->Arg(64)->Arg(65536);

const MethodRegistry& echoRegistry() {
  static testing::TestHandlers handlers;
  static testing::TestDescription description;
  static MethodRegistry* registry = [] {
    auto* r = new MethodRegistry();
    (void)r->Register(handlers, description);
    return r;
  }();
  return *registry;
}

void BM_UnaryEcho(benchmark::State& state) {
  bench::RunUnary(state, echoRegistry(), "/test.T/Echo",
                  std::string(static_cast<size_t>(state.range(0)), 'e'));
}
BENCHMARK(BM_UnaryEcho)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_UnaryEcho)->Arg(64)->Arg(65536)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace vorrel::rpc

BENCHMARK_MAIN();
