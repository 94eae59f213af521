// One inventory reader of vorrelctl (INI or YAML, chosen at build time by
// VORREL_FUZZ_INVENTORY), then a host pattern: the first line of the input is the pattern, the
// rest the inventory. Reading and selecting twice gives the same outcome; what is selected has
// an address and a port, each (address, port) once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/targets.h"

namespace {

using vorrel::Result;
using vorrel::ctl::Inventory;
using vorrel::ctl::InventoryFormat;
using vorrel::ctl::Target;

Result<std::vector<Target>> selectFrom(std::string_view pattern, std::string_view text) {
  Inventory inv;
  vorrel::Status st = inv.AddInventoryText(text, "fuzz", InventoryFormat::VORREL_FUZZ_INVENTORY);
  if (!st.ok()) return std::move(st).error();
  return inv.Select(pattern, 1337);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view pattern = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  auto first = selectFrom(pattern, text);
  auto again = selectFrom(pattern, text);
  if (first.ok() != again.ok()) std::abort();
  if (!first.ok()) {
    if (first.error().text().empty() || first.error().text() != again.error().text()) {
      std::abort();
    }
    return 0;
  }
  if (first->empty() || *first != *again) std::abort();
  std::set<std::pair<std::string, uint16_t>> seen;
  for (const Target& t : *first) {
    if (t.host.empty() || t.name.empty() || t.port == 0) std::abort();
    if (!seen.insert({t.host, t.port}).second) std::abort();
  }
  return 0;
}
