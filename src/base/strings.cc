#include "base/strings.h"

#include <cstdint>
#include <cstdio>

namespace vorrel {

char32_t DecodeRune(std::string_view s, size_t* size) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  *size = 1;
  uint8_t c0 = b(0);
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    uint8_t c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return kRuneError;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return kRuneError;  // surrogate
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    uint8_t c1 = b(1);
    if (c0 == 0xF0 && c1 < 0x90) return kRuneError;  // overlong
    if (c0 == 0xF4 && c1 > 0x8F) return kRuneError;  // above U+10FFFF
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    if (DecodeRune(s.substr(i), &n) == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
  switch (r) {
    case 0xAD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x202A && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0xF0000) return false;  // private use planes
  return r <= 0x10FFFF;
}

namespace {

// A character that Quote keeps as it stands: printable ones, or (for QuoteControls) all but
// the control characters.
bool keepRune(char32_t r, bool controls_only) {
  if (!controls_only) return IsPrintRune(r);
  return !(r < 0x20 || (r >= 0x7F && r <= 0x9F));
}

void appendEscaped(std::string& out, char32_t r, size_t width, char quote,
                   bool controls_only = false) {
  char buf[16];
  if (width == 1 && r == kRuneError) {
    return;  // handled by the caller, which knows the byte
  }
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (keepRune(r, controls_only)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

std::string quote(std::string_view s, bool controls_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == kRuneError && n == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
    } else {
      appendEscaped(out, r, n, '"', controls_only);
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quote(s, /*controls_only=*/false); }

std::string QuoteControls(std::string_view s) { return quote(s, /*controls_only=*/true); }

std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char buf[16];
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += s[i++];
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s.substr(i), &n);
    if (r == kRuneError && n == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else if (r == '\t' || r == '\n' || keepRune(r, /*controls_only=*/true)) {
      out.append(s.substr(i, n));
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    }
    i += n;
  }
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  appendEscaped(out, r, 3, '\'');
  out += '\'';
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsAsciiDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(static_cast<uint8_t>(bytes[i])) << 16;
    size_t left = bytes.size() - i;
    if (left > 1) n |= uint32_t(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (left > 2) n |= static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(left > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

}  // namespace vorrel
