// The record codec for the Agent service's records (vorrel/agent.proto), whose records nest:
// the first byte of the input picks the record, the rest is decoded as it. A record that
// decodes encodes again (so no string at any depth is invalid UTF-8 after a successful
// decode), and that encoding decodes to a record that encodes the same way.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/records.h"
#include "round_trip.h"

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
  auto record = vorrel::fuzz::RoundTrip(data, size, recordFor);
  if (record == nullptr) return 0;
  return 0;
}
