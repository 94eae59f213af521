// The PEM scanner: block after block until none is left. Each block found must move the scan
// forward, and its body, encoded again under a plain type, must scan back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (auto block = vorrel::tls::DecodePem(&rest)) {
    const std::string again = vorrel::tls::EncodePem("BLOCK", block->bytes);
    std::string_view view = again;
    auto back = vorrel::tls::DecodePem(&view);
    if (!back || back->type != "BLOCK" || back->bytes != block->bytes) std::abort();
    if (rest.size() >= size) std::abort();
  }
  return 0;
}
