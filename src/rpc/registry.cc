#include "rpc/registry.h"

#include "base/strings.h"
#include "rpc/wire.h"

namespace vorrel::rpc {
namespace {

std::string shapeText(const MethodEntry& m) {
  switch (m.shape) {
    case MethodShape::kInvalid:
      return "invalid";
    case MethodShape::kUnary:
      return "unary";
    case MethodShape::kStreamWithRequest:
      return "stream with request";
    case MethodShape::kStream:
      return "stream";
  }
  return "MethodShape(" + std::to_string(static_cast<int>(m.shape)) + ")";
}

// Whether the entry carries everything its shape needs to be served.
bool servable(const MethodEntry& m) {
  switch (m.shape) {
    case MethodShape::kUnary:
    case MethodShape::kStreamWithRequest:
      return m.codec != nullptr && m.new_request && m.adaptor;
    case MethodShape::kStream:
      return static_cast<bool>(m.adaptor);
    case MethodShape::kInvalid:
      break;
  }
  return false;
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

Status MethodRegistry::Register(void* server, const Description& description) {
  const int n = description.NumMethods();
  for (int i = 0; i < n; ++i) {
    MethodEntry m = description.Method(i);
    if (!m.present) {
      return Error("Description returned invalid method for index " + std::to_string(i));
    }
    if (!servable(m)) {
      std::string type = shapeText(m);
      if (m.shape != MethodShape::kInvalid) type += " without codec, request type or adaptor";
      return Error("unknown method type: " + type);
    }
    std::string path = m.path;
    methods_.insert_or_assign(std::move(path), Entry{server, std::move(m)});
  }
  return OkStatus();
}

const MethodRegistry::Entry* MethodRegistry::Find(std::string_view path) const {
  auto it = methods_.find(path);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace vorrel::rpc
