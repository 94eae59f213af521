#pragma once

// MethodRegistry: the table from method paths to the methods of service descriptions
// (method.h), each bound to the handler set registered with it. Filled before serving,
// read-only afterwards; the connection manager (manager.h) looks each call's path up here.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"
#include "rpc/method.h"

namespace vorrel::rpc {

// The most bytes of an unknown method path that its error quotes: the error must stay far
// below what one packet can carry to a peer, whatever the path the peer sent.
inline constexpr size_t kMaxQuotedPath = 1024;

// The protocol error for a path that names no method: "unknown rpc: " and the path in double
// quotes with control characters and invalid bytes escaped. A path longer than kMaxQuotedPath
// bytes is quoted up to there (backing up to a character boundary), followed by "..." and
// its full length: `unknown rpc: "/aaa..."... (4194304 bytes)`.
Error UnknownMethod(std::string_view path);

// Thread-safety: Register before serving, from one thread; Find from any number of threads
// at once afterwards.
class MethodRegistry {
 public:
  // One filed method, bound to its handler set.
  struct Entry {
    MethodShape shape = MethodShape::kInvalid;
    Blocking blocking = Blocking::kMayBlock;
    std::unique_ptr<BoundMethod> method;
  };

  MethodRegistry() = default;
  MethodRegistry(const MethodRegistry&) = delete;
  MethodRegistry& operator=(const MethodRegistry&) = delete;

  // Files every entry of `description` under its path, bound to `handlers` (which outlives
  // the registry). A later entry with the same path replaces the earlier one. Stops at the
  // first entry it cannot serve; entries filed before it stay.
  template <typename Handlers>
  Status Register(std::type_identity_t<Handlers>& handlers,
                  const Description<Handlers>& description) {
    const int n = description.NumMethods();
    for (int i = 0; i < n; ++i) {
      MethodEntry<Handlers> m = description.Method(i);
      if (!m.present) return notPresent(i);
      VORREL_RETURN_IF_ERROR(checkServable(m.shape, static_cast<bool>(m.bind)));
      std::unique_ptr<BoundMethod> bound = m.bind(handlers);
      VORREL_RETURN_IF_ERROR(checkServable(m.shape, bound != nullptr));
      file(std::move(m.path), Entry{m.shape, m.blocking, std::move(bound)});
    }
    return OkStatus();
  }

  // The entry filed under exactly `path`, or null.
  const Entry* Find(std::string_view path) const;

  size_t size() const { return methods_.size(); }

 private:
  static Error notPresent(int index);
  // Whether an entry of `shape` that can (`bindable`) or cannot be bound is served.
  static Status checkServable(MethodShape shape, bool bindable);
  void file(std::string path, Entry entry);

  // Lets Find look a path up without copying it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Entry, PathHash, std::equal_to<>> methods_;
};

}  // namespace vorrel::rpc
