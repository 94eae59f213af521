#include "tls/testing/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tls/ssl_util.h"

namespace vorrel::tls::testing {
namespace {

int sessionIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What the callbacks record, in the connection's ex data slot.
struct ClientState {
  Session session;
  int tickets = 0;
  int alert = -1;
};

ClientState* stateOf(const SSL* ssl) {
  return static_cast<ClientState*>(SSL_get_ex_data(ssl, sessionIndex()));
}

// Keeps the newest session ticket.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  ClientState* st = stateOf(ssl);
  if (st == nullptr) return 0;
  st->session = Session(session, SessionDeleter());
  ++st->tickets;
  return 1;  // we keep the reference
}

void onInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  if (ClientState* st = stateOf(ssl); st != nullptr && st->alert < 0) st->alert = ret & 0xff;
}

Error handshakeError(SSL* ssl) {
  Error err = SslError("tls handshake");
  ClientState* st = stateOf(ssl);
  if (st == nullptr || st->alert < 0) return err;
  return Error(err.text() + " (alert " + std::to_string(st->alert) + ")");
}

}  // namespace

Result<std::unique_ptr<TlsClient>> TlsClient::Connect(int port, const ClientOptions& options,
                                                      const std::string& host) {
  ERR_clear_error();
  std::unique_ptr<TlsClient> c(new TlsClient());
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (c->ctx_ == nullptr) return SslError("client context");
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(c->ctx_, onNewSession);
  if (!options.ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(c->ctx_, options.ciphersuites.c_str()) != 1) {
    return SslError("client suites");
  }
  if (SSL_CTX_set1_groups_list(c->ctx_, options.groups.c_str()) != 1) {
    return SslError("client groups");
  }
  if (!options.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(c->ctx_, options.sigalgs.c_str()) != 1) {
    return SslError("client sigalgs");
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(c->ctx_, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(c->ctx_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return SslError("client certificate");
    }
  }
  if (options.early_data) SSL_CTX_set_max_early_data(c->ctx_, 16384);

  sockaddr_storage ss{};
  socklen_t len;
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return Error("bad host");
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return Error("bad host");
    len = sizeof *in4;
  }
  c->fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Error::FromErrno("socket", errno);
  timeval tv{};
  tv.tv_sec = options.timeout.count() / 1000;
  tv.tv_usec = (options.timeout.count() % 1000) * 1000;
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int on = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Error::FromErrno("connect", errno);
  }

  c->ssl_ = SSL_new(c->ctx_);
  if (c->ssl_ == nullptr) return SslError("client session");
  SSL_set_ex_data(c->ssl_, sessionIndex(), new ClientState());
  SSL_set_info_callback(c->ssl_, onInfo);
  SSL_set_fd(c->ssl_, c->fd_);
  if (options.session) SSL_set_session(c->ssl_, options.session.get());
  if (options.early_data) {
    size_t written = 0;
    if (SSL_write_early_data(c->ssl_, options.early_data->data(), options.early_data->size(),
                             &written) != 1) {
      return handshakeError(c->ssl_);
    }
  }
  if (SSL_connect(c->ssl_) != 1) return handshakeError(c->ssl_);
  return c;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) {
    delete stateOf(ssl_);
    SSL_free(ssl_);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Status TlsClient::Write(std::string_view data) {
  size_t written = 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) return SslError("write");
  return OkStatus();
}

Status TlsClient::Shutdown() {
  if (SSL_shutdown(ssl_) < 0) return SslError("shutdown");
  return OkStatus();
}

Result<std::string> TlsClient::ReadExactly(size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[4096];
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, std::min(sizeof buf, n - out.size()), &got) != 1) {
      return Error::Wrap("read after " + std::to_string(out.size()) + " bytes", SslError("read"));
    }
    out.append(buf, got);
  }
  return out;
}

Result<std::string> TlsClient::ReadAll() {
  std::string out;
  for (;;) {
    char buf[4096];
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
      out.append(buf, got);
      continue;
    }
    int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return out;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return out;
    return SslError("read");
  }
}

std::string TlsClient::CipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c != nullptr ? SSL_CIPHER_standard_name(c) : "";
}

int TlsClient::TicketCount() const {
  ClientState* st = stateOf(ssl_);
  return st != nullptr ? st->tickets : 0;
}

bool TlsClient::Resumed() const { return SSL_session_reused(ssl_) == 1; }

std::vector<std::vector<uint8_t>> TlsClient::PeerChain() const {
  std::vector<std::vector<uint8_t>> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(chain, i), &der);
    if (len > 0) out.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  return out;
}

Session TlsClient::LastSession() const {
  ClientState* st = stateOf(ssl_);
  return st != nullptr ? st->session : nullptr;
}

std::string AlertNumber(const Error& error) {
  const std::string& text = error.text();
  size_t at = text.rfind("(alert ");
  if (at == std::string::npos) return "";
  at += 7;
  size_t end = at;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at, end - at);
}

}  // namespace vorrel::tls::testing
