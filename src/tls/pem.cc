#include "tls/pem.h"

#include "base/strings.h"

namespace vorrel::tls {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// Splits off the first line (without its newline) and trims spaces, tabs and carriage
// returns from its end.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t i = data.find('\n');
  std::string_view line;
  if (i == std::string_view::npos) {
    line = data;
    *rest = data.substr(data.size());
  } else {
    line = data.substr(0, i);
    *rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are ignored, spaces and tabs must already be gone.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and nothing after it.
        if (!last || j < 2) return std::nullopt;
        for (int k = j; k < 4; ++k) {
          if (s[i + k] != '=') return std::nullopt;
        }
        pad = 4 - j;
        break;
      }
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) n |= uint32_t(v[2]) << 6;
    if (pad < 1) n |= uint32_t(v[3]);
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view* data) {
  std::string_view rest = *data;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t i = rest.find(kBegin); i != std::string_view::npos) {
      rest.remove_prefix(i + kBegin.size());
    } else {
      return std::nullopt;
    }
    std::string_view type_line = getLine(rest, &rest);
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(type_line);
    bool truncated = false;
    for (;;) {
      if (rest.empty()) {
        truncated = true;
        break;
      }
      std::string_view next;
      std::string_view line = getLine(rest, &next);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
      rest = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index;
    size_t trailer_index;
    // Without headers the end line may follow at once, with no newline before it.
    if (block.headers.empty() && rest.starts_with(kEnd.substr(1))) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    size_t trailer_len = type_line.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view after_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) continue;
    std::string_view ignored;
    if (!getLine(after_end_line, &ignored).empty()) continue;

    std::string body;
    for (char c : rest.substr(0, end_index)) {
      if (c != ' ' && c != '\t') body.push_back(c);
    }
    auto bytes = decodeBase64(body);
    if (!bytes) continue;
    block.bytes = std::move(*bytes);
    getLine(rest.substr(end_index + kEnd.size() - 1), &rest);
    *data = rest;
    return block;
  }
}

std::string EncodePem(std::string_view type, const std::vector<uint8_t>& bytes) {
  const std::string b64 =
      Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace vorrel::tls
