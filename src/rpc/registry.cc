#include "rpc/registry.h"

#include "base/strings.h"
#include "rpc/wire.h"

namespace vorrel::rpc {
namespace {

std::string shapeText(MethodShape shape) {
  switch (shape) {
    case MethodShape::kInvalid:
      return "invalid";
    case MethodShape::kUnary:
      return "unary";
    case MethodShape::kStreamWithRequest:
      return "stream with request";
    case MethodShape::kStream:
      return "stream";
  }
  return "MethodShape(" + std::to_string(static_cast<int>(shape)) + ")";
}

}  // namespace

Error UnknownMethod(std::string_view path) {
  if (path.size() <= kMaxQuotedPath) {
    return Error::OfClass(kProtocolError, "unknown rpc: " + QuoteControls(path));
  }
  size_t cut = kMaxQuotedPath;
  // Back up over continuation bytes, so that the cut does not split a character into bytes
  // that would be escaped as invalid.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<uint8_t>(path[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return Error::OfClass(kProtocolError, "unknown rpc: " + QuoteControls(path.substr(0, cut)) +
                                            "... (" + std::to_string(path.size()) + " bytes)");
}

Error MethodRegistry::notPresent(int index) {
  return Error("Description returned invalid method for index " + std::to_string(index));
}

Status MethodRegistry::checkServable(MethodShape shape, bool bindable) {
  const bool known = shape == MethodShape::kUnary || shape == MethodShape::kStreamWithRequest ||
                     shape == MethodShape::kStream;
  if (known && bindable) return OkStatus();
  std::string type = shapeText(shape);
  if (shape != MethodShape::kInvalid) type += " without codec, request type or adaptor";
  return Error("unknown method type: " + type);
}

void MethodRegistry::file(std::string path, Entry entry) {
  methods_.insert_or_assign(std::move(path), std::move(entry));
}

const MethodRegistry::Entry* MethodRegistry::Find(std::string_view path) const {
  auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace vorrel::rpc
