// The record codec, for each of the schema's seven records: the first byte of the input picks
// the record, the rest is decoded as it. A record that decodes encodes again, and that encoding
// decodes to a record that encodes the same way.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "proto/codec.h"
#include "proto/records.h"
#include "round_trip.h"

namespace {

std::unique_ptr<google::protobuf::Message> recordFor(uint8_t selector) {
  switch (selector % 7) {
    case 0: return std::make_unique<vorrel::CommandRequest>();
    case 1: return std::make_unique<vorrel::CommandResponse>();
    case 2: return std::make_unique<vorrel::ServiceRequest>();
    case 3: return std::make_unique<vorrel::ServiceResponse>();
    case 4: return std::make_unique<vorrel::ServiceStatusResponse>();
    case 5: return std::make_unique<vorrel::CPUusageRequest>();
    default: return std::make_unique<vorrel::CPUusageResponse>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto record = vorrel::fuzz::RoundTrip(data, size, recordFor);
  if (record == nullptr) return 0;
  (void)vorrel::VorrelEncoding().JSONMarshal(*record);
  return 0;
}
