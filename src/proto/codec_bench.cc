// Encode and decode costs of the records on the daemon's hot paths: a RunCommand request with
// five arguments and replies with 1 KiB and 1 MiB of output. Records and buffers are reused
// across iterations, as the RPC layer reuses its send buffer.

#include <string>

#include <benchmark/benchmark.h>

#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel {
namespace {

const VorrelEncoding kCodec;

CommandRequest fiveArgs() {
  CommandRequest req;
  req.set_name("systemctl");
  for (const char* arg : {"--no-pager", "--full", "status", "sshd.service", "-n50"}) {
    req.add_args(arg);
  }
  return req;
}

CommandResponse output(size_t size) {
  CommandResponse resp;
  resp.set_state(CHANGED);
  std::string text;
  text.reserve(size);
  while (text.size() < size) text += "line of program output ";
  text.resize(size);
  resp.set_message(text);
  return resp;
}

void BM_EncodeRequest(benchmark::State& state) {
  const CommandRequest req = fiveArgs();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    if (!kCodec.MarshalAppend(buf, req).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_EncodeRequest);

// The library alone, without the codec's checks: the baseline the codec adds to.
void BM_EncodeRequestLibraryOnly(benchmark::State& state) {
  const CommandRequest req = fiveArgs();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    req.AppendToString(&buf);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_EncodeRequestLibraryOnly);

void BM_DecodeRequestLibraryOnly(benchmark::State& state) {
  const std::string wire = *kCodec.Marshal(fiveArgs());
  CommandRequest req;
  for (auto _ : state) {
    req.ParseFromString(wire);
    benchmark::DoNotOptimize(req.args_size());
  }
}
BENCHMARK(BM_DecodeRequestLibraryOnly);

void BM_DecodeRequest(benchmark::State& state) {
  const std::string wire = *kCodec.Marshal(fiveArgs());
  CommandRequest req;
  for (auto _ : state) {
    if (!kCodec.Unmarshal(wire, req).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req.args_size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeRequest);

void BM_DecodeRequestFreshRecord(benchmark::State& state) {
  const std::string wire = *kCodec.Marshal(fiveArgs());
  for (auto _ : state) {
    CommandRequest req;
    if (!kCodec.Unmarshal(wire, req).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(req.args_size());
  }
}
BENCHMARK(BM_DecodeRequestFreshRecord);

void BM_EncodeResponse(benchmark::State& state) {
  const CommandResponse resp = output(static_cast<size_t>(state.range(0)));
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    if (!kCodec.MarshalAppend(buf, resp).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_EncodeResponse)->Arg(1 << 10)->Arg(1 << 20);

void BM_MarshalResponse(benchmark::State& state) {
  const CommandResponse resp = output(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<std::string> out = kCodec.Marshal(resp);
    benchmark::DoNotOptimize(out.ok());
  }
}
BENCHMARK(BM_MarshalResponse)->Arg(1 << 10)->Arg(1 << 20);

void BM_DecodeResponse(benchmark::State& state) {
  const std::string wire = *kCodec.Marshal(output(static_cast<size_t>(state.range(0))));
  CommandResponse resp;
  for (auto _ : state) {
    if (!kCodec.Unmarshal(wire, resp).ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(resp.message().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeResponse)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace vorrel

BENCHMARK_MAIN();
