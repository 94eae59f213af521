#pragma once

// Text helpers shared by every layer: UTF-8 decoding and the double-quoted form that error
// messages use for names a person or a peer typed (quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped; other characters kept).

#include <cstddef>
#include <string>
#include <string_view>

namespace vorrel {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at the front of `s`. An invalid or truncated sequence (overlong
// forms, surrogates and values above U+10FFFF included) decodes as kRuneError with size 1.
// `s` must not be empty.
char32_t DecodeRune(std::string_view s, size_t* size);
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);
// Whether a character is printable as it stands: letters, marks, numbers, punctuation,
// symbols and the ASCII space; not control, format, private-use or other space characters.
bool IsPrintRune(char32_t r);

// `s` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xHH for other
// control bytes and for bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for other unprintable
// characters.
std::string Quote(std::string_view s);
// As Quote, but only control characters (C0, DEL and C1) are escaped among valid characters;
// every other character, printable or not, stands as it is.
std::string QuoteControls(std::string_view s);
// `s` for a terminal, without quotes: control characters (C0, DEL and C1) other than tab and
// newline, and bytes that are not UTF-8, as escapes (\r, \x1b, \u0085, \xff); everything else,
// backslashes included, as it is. No text shown this way can move the cursor, clear the
// screen or rewrite a line already shown.
std::string EscapeForTerminal(std::string_view s);
// One character in single quotes, escaped the same way (with \' in place of \").
std::string QuoteRune(char32_t r);

// `text` with ASCII letters lowercased; other bytes stay as they are, so no non-ASCII letter
// can fold into an ASCII one.
std::string AsciiLower(std::string_view text);

// Standard base64 of `bytes` with padding, on one line.
std::string Base64(std::string_view bytes);

// Whether every byte of `s` is an ASCII digit (true for the empty text).
bool IsAsciiDigits(std::string_view s);

}  // namespace vorrel
