// One configuration reader, chosen at build time by VORREL_FUZZ_FORMAT, decoding the input as
// a whole file does (keys lowercased at every level). A table that decodes is walked through
// every getter conversion and must lie within the nesting bound; an error must say something.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "config/config_file.h"
#include "config/convert.h"

namespace {

std::optional<std::string> env(const std::string& name) {
  if (name == "HOME") return "/h";
  if (name == "LOOP") return "${LOOP}";
  return std::nullopt;
}

// Converts every leaf (a container converts to nothing, and converting one would copy it);
// returns how many levels of tables and lists lie below `v` (0 for a leaf).
int walk(const vorrel::config::Value& v) {
  int deepest = 0;
  if (const auto* t = v.table()) {
    for (const auto& entry : *t) deepest = std::max(deepest, 1 + walk(entry.second));
  } else if (const auto* l = std::get_if<vorrel::config::List>(&v.v)) {
    for (const auto& child : *l) deepest = std::max(deepest, 1 + walk(child));
  } else {
    (void)vorrel::config::ValueToString(v);
    (void)vorrel::config::ValueToBool(v);
    (void)vorrel::config::ValueToInt(v);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorrel::config::FileFormat;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = vorrel::config::DecodeConfig(FileFormat::VORREL_FUZZ_FORMAT, in, env);
  if (!first.ok()) {
    if (first.error().text().empty()) std::abort();
    return 0;
  }
  // Tables may lie kMaxNesting levels below the top one, and their entries one level more.
  if (walk(vorrel::config::Value(std::move(*first))) > vorrel::config::kMaxNesting + 1) {
    std::abort();
  }
  return 0;
}
