#pragma once

// Readers for the configuration formats that no well-kept library reads for us: INI,
// key=value property files, dotenv files and HCL. Each decodes a whole file into a Table with
// keys as written (the settings store lowercases them) or fails as a whole: on failure nothing
// of the file is returned, and the error reads "<format>: line N: what went wrong" (format
// "ini", "properties", "dotenv" or "hcl"). The exact grammar each reader takes is described at
// the top of its .cc file. No input makes a reader crash, read out of bounds or run without
// bound: reference expansion is capped (a value of 1 MiB, 16 MiB inserted per file) and HCL
// nesting is limited to 100 levels; no key or block labels open tables more than 256 deep.
//
// ParseIni: each key of each section becomes the top-level name "section.key" (keys before the
// first section header are in section "DEFAULT"); values are texts, with "%(name)s" references
// resolved in at most 99 rounds.
// ParseProperties: keys split at "." into nested tables; values are texts with "${name}"
// references to other keys or, failing that, to `env`.
// ParseDotenv: every variable is a top-level name; values are texts with $NAME and ${NAME}
// references to earlier variables or, failing that, to `env`.
// ParseHcl: attributes, blocks (nested tables) and literal values; integers read as true when
// not zero.
//
// `env` may be empty, which reads as an environment where nothing is set.

#include <string_view>

#include "base/result.h"
#include "config/value.h"

namespace vorrel::config {

Result<Table> ParseIni(std::string_view text);
Result<Table> ParseProperties(std::string_view text, const EnvLookup& env);
Result<Table> ParseDotenv(std::string_view text, const EnvLookup& env);
Result<Table> ParseHcl(std::string_view text);

}  // namespace vorrel::config
