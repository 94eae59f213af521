#pragma once

// Benchmark support shared by the transport's benchmarks: a connection served on its own thread
// over a socketpair without TLS, and a client that makes unary calls on it and records each
// call's latency.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/fd_conn.h"
#include "rpc/server.h"
#include "rpc/wire.h"

namespace vorrel::rpc::bench {

class UnaryClient {
 public:
  UnaryClient(const MethodRegistry& registry) : server_(registry) {
    auto pair = SocketPair();
    client_ = std::make_unique<FdConn>(std::move(pair->first));
    reader_ = std::make_unique<PacketReader>(*client_);
    auto conn = std::make_unique<FdConn>(std::move(pair->second));
    thread_ = std::thread([this, c = std::move(conn)]() mutable {
      (void)server_.ServeConnection(Context::Background(), std::move(c));
    });
  }
  ~UnaryClient() {
    (void)client_->Close();
    thread_.join();
  }

  // One call: Invoke, Message, CloseSend in one write; waits for the reply's Message and
  // CloseSend (or one Error). Returns false when the exchange fails.
  bool Call(std::string_view path, std::string_view request) {
    const uint64_t s = ++stream_;
    out_.clear();
    AppendFrame(out_, Frame{path, {s, 1}, PacketKind::Invoke, true, false});
    AppendFrame(out_, Frame{request, {s, 2}, PacketKind::Message, true, false});
    AppendFrame(out_, Frame{"", {s, 3}, PacketKind::CloseSend, true, false});
    const auto start = std::chrono::steady_clock::now();
    if (!client_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out_.data()),
                                                 out_.size()))
             .ok()) {
      return false;
    }
    for (;;) {
      if (!reader_->ReadPacket(pkt_).ok()) return false;
      if (pkt_.kind == PacketKind::CloseSend || pkt_.kind == PacketKind::Error) break;
      reply_bytes_ += pkt_.data.size();
    }
    latencies_.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - start)
                             .count());
    return true;
  }

  // Adds p50 and p99 latency counters (microseconds) to `state`.
  void Report(benchmark::State& state) {
    if (latencies_.empty()) return;
    std::sort(latencies_.begin(), latencies_.end());
    auto at = [&](double q) {
      return latencies_[std::min(latencies_.size() - 1,
                                 static_cast<size_t>(q * static_cast<double>(latencies_.size())))];
    };
    state.counters["p50_us"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }
  uint64_t reply_bytes() const { return reply_bytes_; }

 private:
  RpcServer server_;
  std::unique_ptr<FdConn> client_;
  std::unique_ptr<PacketReader> reader_;
  std::thread thread_;
  uint64_t stream_ = 0;
  std::string out_;
  Packet pkt_;
  std::vector<double> latencies_;
  uint64_t reply_bytes_ = 0;
};

// Runs calls of `path` with `request` for the benchmark loop; one connection per benchmark
// thread, so ->Threads(8) gives 8 connections served in parallel.
inline void RunUnary(benchmark::State& state, const MethodRegistry& registry,
                     std::string_view path, const std::string& request) {
  UnaryClient client(registry);
  for (auto _ : state) {
    if (!client.Call(path, request)) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
  client.Report(state);
}

}  // namespace vorrel::rpc::bench
