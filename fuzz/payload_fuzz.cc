// The error and metadata payload decoders. An error payload of 8 bytes or more encodes back to
// exactly the bytes it was decoded from; metadata either decodes or fails, and what decodes
// encodes back to a payload that decodes to the same pairs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/wire.h"

namespace {

void appendField(std::string& out, uint8_t tag, std::string_view bytes) {
  out += static_cast<char>(tag);
  vorrel::rpc::AppendVarint(out, bytes.size());
  out += bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  vorrel::Error err = vorrel::rpc::DecodeErrorPayload(in);
  if (size >= 8) {
    std::string again;
    vorrel::rpc::AppendErrorPayload(again, err);
    if (again != in) std::abort();
  }

  auto pairs = vorrel::rpc::DecodeMetadata(in);
  if (pairs.ok()) {
    std::string encoded;
    for (const auto& [key, value] : *pairs) {
      std::string entry;
      appendField(entry, 0x0A, key);
      appendField(entry, 0x12, value);
      appendField(encoded, 0x0A, entry);
    }
    auto back = vorrel::rpc::DecodeMetadata(encoded);
    if (!back.ok() || *back != *pairs) std::abort();
  }
  return 0;
}
