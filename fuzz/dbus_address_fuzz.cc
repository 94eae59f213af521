// The D-Bus address parser: every ";"-separated entry of the input, as the dialler parses
// them (without dialling).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dbus/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const size_t semi = rest.find(';');
    auto entry = vorrel::dbus::ParseAddressEntry(rest.substr(0, semi));
    if (entry.ok()) {
      (void)entry->Get("path");
      (void)entry->Get("host");
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return 0;
}
