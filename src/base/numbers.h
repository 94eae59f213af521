#pragma once

// Number and boolean words as the command line and the settings read them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace vorrel {

// A signed 64-bit integer with automatic base: "0x"/"0X" hexadecimal, "0o"/"0O" octal,
// "0b"/"0B" binary, a lone leading "0" octal, else decimal; an optional sign first; single
// underscores between digits (or after a base prefix). Errors read like
// `parsing "abc": invalid syntax` and `parsing "1e99": value out of range`.
Result<int64_t> ParseInt(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// false; any other word nullopt.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace vorrel
