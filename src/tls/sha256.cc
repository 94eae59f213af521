#include "tls/sha256.h"

#include <utility>

#include "tls/ssl_util.h"

namespace vorrel::tls {

struct Sha256::State {
  EvpMdCtxPtr ctx;
  bool finished = false;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<Sha256> Sha256::Create() {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return SslError("sha-256");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return SslError("sha-256");
  auto state = std::make_unique<State>();
  state->ctx = std::move(ctx);
  return Sha256(std::move(state));
}

Status Sha256::Update(std::string_view bytes) {
  if (state_->finished) return Error("sha-256: digest already finished");
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    return SslError("sha-256");
  }
  return OkStatus();
}

Result<std::string> Sha256::Finish() {
  if (state_->finished) return Error("sha-256: digest already finished");
  state_->finished = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1) return SslError("sha-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> Sha256Of(std::string_view bytes) {
  Result<Sha256> digest = Sha256::Create();
  if (!digest.ok()) return std::move(digest).error();
  VORREL_RETURN_IF_ERROR(digest->Update(bytes));
  return digest->Finish();
}

}  // namespace vorrel::tls
