#pragma once

// The round trip every record fuzz target checks: the first byte of the input picks the
// record (through `make`), the rest is decoded as it. A record that decodes must encode again,
// and that encoding must decode to a record that encodes the same way; anything else aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "proto/codec.h"
#include "proto/records.h"

namespace vorrel::fuzz {

// The decoded record, or null when the input does not decode (which is no fault).
template <typename Make>
std::unique_ptr<google::protobuf::Message> RoundTrip(const uint8_t* data, size_t size,
                                                     Make make) {
  if (size < 1) return nullptr;
  static const bool initialised = (InitProtoRuntime(), true);
  (void)initialised;
  const VorrelEncoding codec;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<google::protobuf::Message> record = make(data[0]);
  if (!codec.Unmarshal(in, *record).ok()) return nullptr;
  auto first = codec.Marshal(*record);
  if (!first.ok()) std::abort();
  auto again = make(data[0]);
  if (!codec.Unmarshal(*first, *again).ok()) std::abort();
  auto second = codec.Marshal(*again);
  if (!second.ok() || *second != *first) std::abort();
  return record;
}

}  // namespace vorrel::fuzz
