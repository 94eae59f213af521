#pragma once

// PEM text (RFC 7468 style blocks) scanned the way our certificate loaders need it: block by
// block, in file order, skipping text between blocks and blocks that do not decode. The
// loaders build their error texts from the block types met, so the scanner is ours rather
// than OpenSSL's (which reports only its own reasons).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorrel::tls {

struct PemBlock {
  // The text between "-----BEGIN " and "-----", e.g. "CERTIFICATE".
  std::string type;
  // "Name: value" lines before the base64 body, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded body.
  std::vector<uint8_t> bytes;
};

// Finds the next well-formed block in `*rest` and advances `*rest` past it. A begin line
// without a matching end line, or a body that is not valid base64, is skipped and the search
// goes on after its begin line. Returns nothing (and leaves `*rest` as it was) when no further
// block is found.
std::optional<PemBlock> DecodePem(std::string_view* rest);

// The block as PEM text: begin line, base64 in lines of 64 characters, end line.
std::string EncodePem(std::string_view type, const std::vector<uint8_t>& bytes);

}  // namespace vorrel::tls
