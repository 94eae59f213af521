#pragma once

// SHA-256 of a stream of bytes, through OpenSSL's digest interface. OpenSSL stays private to
// this folder: the header shows no OpenSSL type, so any folder may use it.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorrel::tls {

inline constexpr size_t kSha256Size = 32;

// One digest in progress. A value owned by one thread at a time; moves but does not copy.
class Sha256 {
 public:
  static Result<Sha256> Create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Status Update(std::string_view bytes);
  // The 32 digest bytes of everything given to Update. The digest is then spent: a further
  // Update or Finish fails.
  Result<std::string> Finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The 32 digest bytes of `bytes`.
Result<std::string> Sha256Of(std::string_view bytes);

}  // namespace vorrel::tls
