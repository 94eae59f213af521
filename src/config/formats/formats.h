#pragma once

// Readers for the configuration formats that no well-kept library reads for us: INI,
// key=value property files, dotenv files and HCL. Each decodes a whole file into a Table with
// keys as written (the settings store lowercases them) or fails as a whole.

#include <string_view>

#include "base/result.h"
#include "config/value.h"

namespace vorrel::config {

Result<Table> ParseIni(std::string_view text);
Result<Table> ParseProperties(std::string_view text, const EnvLookup& env);
Result<Table> ParseDotenv(std::string_view text, const EnvLookup& env);
Result<Table> ParseHcl(std::string_view text);

}  // namespace vorrel::config
