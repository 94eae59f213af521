#include "client/tls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/duration.h"
#include "base/ip.h"
#include "base/strings.h"
#include "tls/ssl_util.h"

namespace vorrel::client {

namespace {

// The alert number carried by the first error of the queue that reports a received alert, or
// -1; the queue is left as it was.
int alertInQueue() {
  unsigned long e = ERR_peek_error();
  if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL) return -1;
  int reason = ERR_GET_REASON(e);
  if (reason < SSL_AD_REASON_OFFSET || reason >= SSL_AD_REASON_OFFSET + 256) return -1;
  return reason - SSL_AD_REASON_OFFSET;
}

std::string alertText(int alert) {
  switch (alert) {
    case SSL_AD_HANDSHAKE_FAILURE: return "handshake failure";
    case SSL_AD_BAD_CERTIFICATE: return "bad certificate";
    case SSL_AD_UNSUPPORTED_CERTIFICATE: return "unsupported certificate";
    case SSL_AD_CERTIFICATE_REVOKED: return "certificate revoked";
    case SSL_AD_CERTIFICATE_EXPIRED: return "certificate expired";
    case SSL_AD_CERTIFICATE_UNKNOWN: return "certificate unknown";
    case SSL_AD_UNKNOWN_CA: return "unknown CA";
    case SSL_AD_ACCESS_DENIED: return "access denied";
    case SSL_AD_PROTOCOL_VERSION: return "protocol version";
    case SSL_AD_INSUFFICIENT_SECURITY: return "insufficient security";
    case SSL_AD_INTERNAL_ERROR: return "internal error";
    case SSL_AD_DECODE_ERROR: return "decode error";
    case SSL_AD_DECRYPT_ERROR: return "decrypt error";
    case SSL_AD_ILLEGAL_PARAMETER: return "illegal parameter";
    case SSL_AD_UNRECOGNIZED_NAME: return "unrecognized name";
    case SSL_AD_NO_APPLICATION_PROTOCOL: return "no application protocol";
    case SSL_AD_CERTIFICATE_REQUIRED: return "certificate required";
    default: return "alert " + std::to_string(alert);
  }
}

// Whether the daemon's alert says that it did not accept our certificate.
bool isCertificateAlert(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Milliseconds left until `deadline` for poll: -1 for none, 0 when it has passed.
int pollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`: true when ready (or the socket failed, which the
// next call reports), false when the deadline passed.
bool pollFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) {
      if (deadline != Deadline::max() && Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;
  }
}

// A connected TCP socket to one address, or an error of class kUnreachable.
Result<UniqueFd> connectOne(const addrinfo& ai, const std::string& peer, Deadline deadline,
                            Clock::duration budget) {
  UniqueFd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       ai.ai_protocol));
  if (!fd.valid()) {
    return Error::Classed(kUnreachable, Error::FromErrno("socket", errno));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return Error::Classed(kUnreachable, Error::FromErrno("connect to " + peer, errno));
    }
    if (!pollFd(fd.get(), POLLOUT, deadline)) {
      return Error::OfClass(kUnreachable,
                            "connect to " + peer + ": no answer within " + FormatBudget(budget));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::Classed(kUnreachable, Error::FromErrno("connect to " + peer, err));
  }
  return fd;
}

// The error for an alert the daemon sent, given its description: a refusal of our
// certificate (worded for --insecure, which sends none), or `other` for any other alert.
Error alertError(int alert, const std::string& text, bool insecure, Error other) {
  if (!isCertificateAlert(alert)) return other;
  // A daemon that checks a CRL says so when our certificate is on it: nothing on our side can
  // fix that but a new certificate.
  if (alert == SSL_AD_CERTIFICATE_REVOKED && !insecure) {
    return Error::OfClass(kRefused, "the daemon refused our certificate: revoked");
  }
  if (insecure) {
    return Error::OfClass(kRefused, "the daemon requires a client certificate (alert: " + text +
                                        "); --insecure sends none");
  }
  return Error::OfClass(kRefused, "the daemon does not accept our certificate (alert: " + text + ")");
}

}  // namespace

TlsClient::TlsClient(std::shared_ptr<const TlsConfig> config, UniqueFd fd, ssl_st* ssl,
                     std::string peer)
    : config_(std::move(config)), fd_(std::move(fd)), ssl_(ssl), peer_(std::move(peer)) {}

TlsClient::~TlsClient() {
  (void)Close();
  SSL_free(ssl_);
}

Result<std::unique_ptr<TlsClient>> TlsClient::Open(std::shared_ptr<const TlsConfig> config,
                                                     const std::string& host, uint16_t port,
                                                     Deadline deadline) {
  const Clock::duration budget = deadline == Deadline::max() ? Clock::duration::zero()
                                                             : deadline - Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (IsIpLiteral(host) ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    const std::string why = AsciiLower(rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    return Error::OfClass(kUnreachable, "name lookup of " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);

  std::optional<Error> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* addr = ai->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    inet_ntop(ai->ai_family, addr, text, sizeof text);
    std::string peer = hostPort(text, port);
    Result<UniqueFd> fd = connectOne(*ai, peer, deadline, budget);
    if (!fd.ok()) {
      last = std::move(fd).error();
      if (deadline != Deadline::max() && Clock::now() >= deadline) break;
      continue;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(config->ctx());
    if (ssl == nullptr) return Error::Classed(kRefused, tls::SslError("tls session"));
    if (SSL_set_fd(ssl, fd->get()) != 1) {
      SSL_free(ssl);
      return Error::Classed(kRefused, tls::SslError("tls session"));
    }
    std::unique_ptr<TlsClient> conn(
        new TlsClient(config, std::move(*fd), ssl, std::move(peer)));
    Status st = conn->handshake(host, deadline);
    if (!st.ok()) return std::move(st).error();
    return conn;
  }
  if (!last.has_value()) return Error::OfClass(kUnreachable, "name lookup of " + host + ": no address");
  return *last;
}

Status TlsClient::handshake(const std::string& host, Deadline deadline) {
  const Clock::duration budget = deadline == Deadline::max() ? Clock::duration::zero()
                                                             : deadline - Clock::now();
  if (!config_->insecure()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        return Error::Classed(kRefused, tls::SslError("tls expected address"));
      }
    } else {
      if (SSL_set1_host(ssl_, host.c_str()) != 1) {
        return Error::Classed(kRefused, tls::SslError("tls expected name"));
      }
      SSL_set_tlsext_host_name(ssl_, host.c_str());
    }
  }
  // The handshake runs before the connection is handed out, but it takes mu_ for each step
  // all the same, so that every use of ssl_ is under it.
  const auto timedOut = [&] {
    MutexLock l(mu_);
    broken_ = true;
    return Error::OfClass(kUnreachable, "tls handshake with " + peer_ + ": no answer within " +
                                            FormatBudget(budget));
  };
  for (;;) {
    // Looked at before every step, not only when the socket is quiet: a daemon that keeps
    // sending handshake bytes still meets the deadline.
    if (deadline != Deadline::max() && Clock::now() >= deadline) return timedOut();
    short events = 0;
    Status st = handshakeStep(host, &events);
    if (events == 0) return st;
    if (!pollFd(fd_.get(), events, deadline)) return timedOut();
  }
}

Status TlsClient::handshakeStep(const std::string& host, short* events) {
  MutexLock l(mu_);
  {
    ERR_clear_error();
    int ret = SSL_connect(ssl_);
    if (ret == 1) return OkStatus();
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      *events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      return OkStatus();
    }
    broken_ = true;
    long verify = SSL_get_verify_result(ssl_);
    if (!config_->insecure() && verify != X509_V_OK) {
      ERR_clear_error();
      return Error::OfClass(kRefused, "the daemon's certificate does not verify for " + host +
                                          ": " + X509_verify_cert_error_string(verify));
    }
    int alert = alertInQueue();
    if (alert >= 0) {
      ERR_clear_error();
      if (isCertificateAlert(alert)) alert_ = alertText(alert);
      return alertError(alert, alertText(alert), config_->insecure(),
                        Error::OfClass(kRefused, "the daemon refused the TLS handshake (alert: " +
                                                     alertText(alert) + ")"));
    }
    if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_ZERO_RETURN ||
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      int err = errno;
      ERR_clear_error();
      std::string why = err != 0 && code == SSL_ERROR_SYSCALL ? ErrnoText(err) : "end of stream";
      return Error::OfClass(kRefused, "the daemon ended the connection during the TLS handshake (" +
                                          why + "); is it a vorrel daemon?");
    }
    return Error::Classed(kRefused, tls::SslError("tls handshake with " + peer_));
  }
}

Status TlsClient::wait(Want want, Deadline deadline, std::string_view what) {
  if (!pollFd(fd_.get(), want == Want::kRead ? POLLIN : POLLOUT, deadline)) {
    return Error::OfClass(kTimeout, std::string(what));
  }
  return OkStatus();
}

Error TlsClient::ioError(int code, std::string_view op) {
  int err = errno;
  int alert = alertInQueue();
  if (alert >= 0) {
    ERR_clear_error();
    alert_ = alertText(alert);
    return alertError(alert, alert_, config_->insecure(),
                      Error::OfClass(kConnectionLost, "the daemon sent the alert " + alert_));
  }
  if (code == SSL_ERROR_ZERO_RETURN ||
      (code == SSL_ERROR_SYSCALL && err == 0) ||
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return Error::Eof();
  }
  if (code == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    return Error::FromErrno(op, err);
  }
  return tls::SslError(op);
}

Result<size_t> TlsClient::Read(std::span<uint8_t> buf) {
  for (;;) {
    Want want;
    Deadline deadline;
    {
      MutexLock l(mu_);
      if (closed_) return Error::FromErrno("read", EBADF);
      deadline = deadline_;
      // Before OpenSSL is asked, not only when the socket is quiet (see the header).
      if (deadline != Deadline::max() && Clock::now() >= deadline) {
        return Error::OfClass(kTimeout, "read");
      }
      ERR_clear_error();
      size_t n = 0;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      if (ret == 1) return n;
      int code = SSL_get_error(ssl_, ret);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return ioError(code, "read");
      want = code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite;
    }
    VORREL_RETURN_IF_ERROR(wait(want, deadline, "read"));
  }
}

Status TlsClient::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    Want want;
    Deadline deadline;
    {
      MutexLock l(mu_);
      if (closed_) return Error::FromErrno("write", EBADF);
      deadline = deadline_;
      if (deadline != Deadline::max() && Clock::now() >= deadline) {
        return Error::OfClass(kTimeout, "write");
      }
      ERR_clear_error();
      size_t n = 0;
      // A write that waited is retried with the same bytes, as OpenSSL requires; a read by
      // another thread in between is allowed.
      int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (ret == 1) {
        data = data.subspan(n);
        continue;
      }
      int code = SSL_get_error(ssl_, ret);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return ioError(code, "write");
      want = code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite;
    }
    VORREL_RETURN_IF_ERROR(wait(want, deadline, "write"));
  }
  return OkStatus();
}

Status TlsClient::Close() {
  MutexLock l(mu_);
  if (closed_) return OkStatus();
  closed_ = true;
  if (!broken_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  return OkStatus();
}

}  // namespace vorrel::client
