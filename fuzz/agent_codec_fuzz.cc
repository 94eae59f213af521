// The record codec for the Agent service's records (vorrel/agent.proto), whose records nest:
// the first byte of the input picks the record, the rest is decoded as it. A record that
// decodes encodes again (so no string at any depth is invalid UTF-8 after a successful
// decode), and that encoding decodes to a record that encodes the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "proto/codec.h"
#include "proto/records.h"

namespace {

std::unique_ptr<google::protobuf::Message> recordFor(uint8_t selector) {
  switch (selector % 8) {
    case 0: return std::make_unique<vorrel::ExecRequest>();
    case 1: return std::make_unique<vorrel::ExecEvent>();
    case 2: return std::make_unique<vorrel::InfoResponse>();
    case 3: return std::make_unique<vorrel::InfoRequest>();
    case 4: return std::make_unique<vorrel::PutFileRequest>();
    case 5: return std::make_unique<vorrel::PutFileResponse>();
    case 6: return std::make_unique<vorrel::GetFileRequest>();
    default: return std::make_unique<vorrel::GetFileEvent>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool initialised = (vorrel::InitProtoRuntime(), true);
  (void)initialised;
  const vorrel::VorrelEncoding codec;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto record = recordFor(data[0]);
  if (!codec.Unmarshal(in, *record).ok()) return 0;
  auto first = codec.Marshal(*record);
  if (!first.ok()) std::abort();
  auto again = recordFor(data[0]);
  if (!codec.Unmarshal(*first, *again).ok()) std::abort();
  auto second = codec.Marshal(*again);
  if (!second.ok() || *second != *first) std::abort();
  return 0;
}
