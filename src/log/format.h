#pragma once

// Pieces shared by the outputs: number and time forms, padding, JSON strings and the one
// write that puts a line on a descriptor. Internal to the log folder and its tests, and used by
// the audit file for its JSON strings, which are escaped as the JSON log output escapes them.

#include <string>
#include <string_view>

#include "base/result.h"
#include "log/logger.h"

namespace vorrel::log {

// Shortest form that reads back, as %v prints it: an exponent of at least two digits
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6, else plain digits.
std::string FormatFloatPlain(double v);
// The JSON form of a number: plain digits, or an exponent without padding ("1e-7", "1e+21")
// when its magnitude is below 1e-6 or at least 1e21. Fails for NaN and infinities.
Result<std::string> FormatFloatJson(double v);

// "2026/12/20 07:00:00 " in local time: the prefix of the initial output.
std::string InitialPrefix(Clock::time_point t);
// RFC 3339 local time with nanoseconds, trailing zeros of the fraction dropped, "Z" for UTC.
std::string Rfc3339Nano(Clock::time_point t);

// `s` padded with spaces to `width` characters (UTF-8 code points); longer texts unchanged.
std::string PadRight(std::string_view s, size_t width);
// `s` padded on the left to `width` characters.
std::string PadLeft(std::string_view s, size_t width);

// `s` with its control characters written as backslash escapes, for the text output: a
// newline as \n, a carriage return as \r, the other C0 controls, DEL and stray bytes 0x80 to
// 0x9f as \xHH, the C1 controls U+0080 to U+009F as \u00HH. A peer's program or unit name
// can thus neither start a forged line nor reach the terminal as an escape sequence. Tab is
// kept: it moves the cursor along the line and can neither end a line nor start a sequence.
// Backslashes are not doubled, so every text without control characters stays byte for byte
// as it is.
std::string EscapeControls(std::string_view s);

// Appends `s` as a JSON string: the usual escapes, plus \u003c \u003e \u0026 \u2028 \u2029,
// and \ufffd for each byte that is not valid UTF-8.
void AppendJsonString(std::string& out, std::string_view s);

// Writes all of `data` to `fd`, retrying on EINTR and short writes. The error text is
// "write <name>: <errno text>".
Status WriteAll(int fd, std::string_view data);

}  // namespace vorrel::log
