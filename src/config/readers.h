#pragma once

// Readers for the configuration formats that well-kept libraries decode for us: TOML
// (toml++), JSON (nlohmann-json) and YAML (yaml-cpp, with plain scalars resolved by the YAML 1.2
// core schema). Each decodes a whole file into a Table or fails as a whole. Keys are stored
// lowercased in file order through PutLowercased, so of two keys that differ only in letter
// case the later wins (two tables merge). Null values (JSON null, YAML null) leave their key
// out, as if it were not written. No library exception leaves these functions.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/value.h"

namespace vorrel::config {

// TOML: integers are Integer values that read false as booleans; dates and times are
// DateTime values in their TOML form ("1979-05-27T07:32:00Z").
Result<Table> ParseToml(std::string_view text);
// The most parts of one dotted key chain in a TOML text. toml++ reads dotted keys
// recursively, so a text whose chain reaches kMaxNesting must be refused before it is parsed;
// every TOML reader of outside files checks this first.
size_t LongestDottedChain(std::string_view text);

// The line (from 1) each top-level key of a TOML text is written on, by lowercased key; for
// error messages that point at the key. Fails as ParseToml fails.
Result<std::map<std::string, int>> TomlKeyLines(std::string_view text);
// JSON: the top level must be an object; every number is a double.
Result<Table> ParseJson(std::string_view text);
// YAML: the first document, which must be a mapping or empty; integers read true as booleans
// when not zero. Aliases may not expand the document much beyond its own size.
Result<Table> ParseYaml(std::string_view text);

}  // namespace vorrel::config
