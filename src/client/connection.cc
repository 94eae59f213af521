#include "client/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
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
#include <vector>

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

// Fails unless `path` can be opened for reading, with the system's reason.
Status checkReadable(const std::string& what, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("could not read " + what + " " + path, errno);
  ::close(fd);
  return OkStatus();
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

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A budget as the operator gave it: deadlines are taken a moment after the budget was, so the
// remainder is rounded to the nearest millisecond.
std::string formatMillis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500)).count();
  if (ms < 1000 || ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + " s";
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
                            "connect to " + peer + ": no answer within " + formatMillis(budget));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::Classed(kUnreachable, Error::FromErrno("connect to " + peer, err));
  }
  return fd;
}

}  // namespace

std::string FailureText(const Error& error) {
  const std::string& text = error.text();
  const std::string& c = error.class_name();
  if (c != kConnectionLost && !c.empty() && text.size() > c.size() + 2 && text.compare(0, c.size(), c) == 0 &&
      text.compare(c.size(), 2, ": ") == 0) {
    return text.substr(c.size() + 2);
  }
  return text;
}

Failure FailureOf(const Error& error) {
  // The first class along the chain decides: a timeout wrapped as a lost connection is a
  // timeout.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    const std::string& c = e->class_name();
    if (c == kUnreachable) return Failure::kUnreachable;
    if (c == kRefused) return Failure::kRefused;
    if (c == kTimeout) return Failure::kTimeout;
    if (c == kConnectionLost) return Failure::kConnectionLost;
    if (e->cause() == e) break;
  }
  return Failure::kConnectionLost;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> TlsConfig::Create(const TlsOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls::SslError("tls client context");
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx, options.insecure));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tls::SslError("tls version");
  }
  if (SSL_CTX_set1_groups_list(ctx, "X25519") != 1) return tls::SslError("tls groups");
  // Fresh sessions every time: a ticket of one daemon is never offered to another.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (options.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return config;
  }
  VORREL_RETURN_IF_ERROR(checkReadable("CA file", options.ca_file));
  VORREL_RETURN_IF_ERROR(checkReadable("certificate", options.cert_file));
  VORREL_RETURN_IF_ERROR(checkReadable("key", options.key_file));
  if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    return tls::SslError("load CA file " + options.ca_file);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
    return tls::SslError("load certificate " + options.cert_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return tls::SslError("load key " + options.key_file);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return tls::SslError("key " + options.key_file + " does not match certificate " +
                    options.cert_file);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL fills some caches of a certificate on first use (its decoded extensions, its
  // names' canonical form), and chain building reads them without its lock. Filling them here,
  // before connections run in parallel, keeps the shared certificates read-only afterwards.
  auto warm = [](X509* x) {
    if (x == nullptr) return;
    X509_check_purpose(x, -1, 0);
    (void)X509_get_extension_flags(x);
    X509_NAME_cmp(X509_get_subject_name(x), X509_get_subject_name(x));
    X509_NAME_cmp(X509_get_issuer_name(x), X509_get_issuer_name(x));
  };
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    warm(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)));
  }
  warm(SSL_CTX_get0_certificate(ctx));
  ERR_clear_error();
  return config;
}

Connection::Connection(std::shared_ptr<const TlsConfig> config, UniqueFd fd, ssl_st* ssl,
                       std::string peer)
    : config_(std::move(config)),
      fd_(std::move(fd)),
      ssl_(ssl),
      peer_(std::move(peer)),
      writer_(*this),
      reader_(*this) {}

Connection::~Connection() {
  (void)Close();
  SSL_free(ssl_);
}

Result<std::unique_ptr<Connection>> Connection::Open(std::shared_ptr<const TlsConfig> config,
                                                     const std::string& host, uint16_t port,
                                                     Deadline deadline) {
  const Clock::duration budget = deadline == Deadline::max() ? Clock::duration::zero()
                                                             : deadline - Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (isIpAddress(host) ? AI_NUMERICHOST : 0);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    for (char& c : why) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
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
    std::unique_ptr<Connection> conn(
        new Connection(config, std::move(*fd), ssl, std::move(peer)));
    conn->deadline_ = deadline;
    Status st = conn->handshake(host, deadline);
    if (!st.ok()) return std::move(st).error();
    conn->deadline_ = Deadline::max();
    return conn;
  }
  if (!last.has_value()) return Error::OfClass(kUnreachable, "name lookup of " + host + ": no address");
  return *last;
}

Status Connection::handshake(const std::string& host, Deadline deadline) {
  const Clock::duration budget = deadline == Deadline::max() ? Clock::duration::zero()
                                                             : deadline - Clock::now();
  if (!config_->insecure()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (isIpAddress(host)) {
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
  for (;;) {
    ERR_clear_error();
    int ret = SSL_connect(ssl_);
    if (ret == 1) return OkStatus();
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (!pollFd(fd_.get(), code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        broken_ = true;
        return Error::OfClass(kUnreachable, "tls handshake with " + peer_ +
                                                ": no answer within " + formatMillis(budget));
      }
      continue;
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
      if (isCertificateAlert(alert)) {
        alert_ = alertText(alert);
        if (config_->insecure()) {
          return Error::OfClass(kRefused, "the daemon requires a client certificate (alert: " +
                                              alert_ + "); --insecure sends none");
        }
        return Error::OfClass(kRefused, "the daemon does not accept our certificate (alert: " +
                                            alertText(alert) + ")");
      }
      return Error::OfClass(kRefused, "the daemon refused the TLS handshake (alert: " +
                                          alertText(alert) + ")");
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

Status Connection::wait(Want want, std::string_view what) {
  if (!pollFd(fd_.get(), want == Want::kRead ? POLLIN : POLLOUT, deadline_)) {
    return Error::OfClass(kTimeout, std::string(what));
  }
  return OkStatus();
}

Error Connection::ioError(int code, std::string_view op) {
  int err = errno;
  int alert = alertInQueue();
  if (alert >= 0) {
    ERR_clear_error();
    alert_ = alertText(alert);
    if (isCertificateAlert(alert)) {
      if (config_->insecure()) {
        return Error::OfClass(kRefused, "the daemon requires a client certificate (alert: " +
                                            alert_ + "); --insecure sends none");
      }
      return Error::OfClass(kRefused,
                            "the daemon does not accept our certificate (alert: " + alert_ + ")");
    }
    return Error::OfClass(kConnectionLost, "the daemon sent the alert " + alert_);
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

Result<size_t> Connection::Read(std::span<uint8_t> buf) {
  if (closed_) return Error::FromErrno("read", EBADF);
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (ret == 1) return n;
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      VORREL_RETURN_IF_ERROR(wait(code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, "read"));
      continue;
    }
    return ioError(code, "read");
  }
}

Status Connection::Write(std::span<const uint8_t> data) {
  if (closed_) return Error::FromErrno("write", EBADF);
  while (!data.empty()) {
    ERR_clear_error();
    size_t n = 0;
    int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    if (ret == 1) {
      data = data.subspan(n);
      continue;
    }
    int code = SSL_get_error(ssl_, ret);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      VORREL_RETURN_IF_ERROR(wait(code == SSL_ERROR_WANT_READ ? Want::kRead : Want::kWrite, "write"));
      continue;
    }
    return ioError(code, "write");
  }
  return OkStatus();
}

Status Connection::Close() {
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

Result<Answer> Connection::Call(std::string_view path, std::string_view request,
                                Deadline deadline) {
  if (broken_ || closed_) {
    return Error::OfClass(kConnectionLost, "the connection failed earlier");
  }
  const Clock::duration budget = deadline == Deadline::max() ? Clock::duration::zero()
                                                             : deadline - Clock::now();
  deadline_ = deadline;
  const uint64_t stream = next_stream_++;
  auto fail = [&](Error e) -> Error {
    broken_ = true;
    deadline_ = Deadline::max();
    if (FailureOf(e) == Failure::kTimeout) {
      return Error::OfClass(kTimeout, "no answer within " + formatMillis(budget));
    }
    if (e.class_name().empty() || e.HasClass(rpc::kProtocolError)) {
      return Error::Classed(kConnectionLost, std::move(e));
    }
    return e;
  };

  Status st = writer_.WritePacket({stream, 1}, rpc::PacketKind::Invoke, path);
  // The request record in frames of at most the split size, all with one identifier.
  size_t off = 0;
  do {
    if (!st.ok()) break;
    size_t n = std::min(request.size() - off, rpc::kDefaultSplitSize);
    rpc::Frame f;
    f.data = request.substr(off, n);
    f.id = {stream, 2};
    f.kind = rpc::PacketKind::Message;
    off += n;
    f.done = off == request.size();
    st = writer_.WriteFrame(f);
  } while (off < request.size());
  if (st.ok()) st = writer_.WritePacket({stream, 3}, rpc::PacketKind::CloseSend, "");
  if (st.ok()) st = writer_.Flush();
  if (!st.ok()) {
    // A daemon that refused our certificate after the handshake has sent an alert and closed;
    // the write may fail first. Read what came, to tell the refusal from a plain failure.
    if (alert_.empty()) {
      Result<Answer> a = readAnswer(stream);
      if (!a.ok() && FailureOf(a.error()) == Failure::kRefused) return fail(std::move(a).error());
    }
    return fail(std::move(st).error());
  }
  Result<Answer> a = readAnswer(stream);
  if (!a.ok()) return fail(std::move(a).error());
  deadline_ = Deadline::max();
  return a;
}

Result<Answer> Connection::readAnswer(uint64_t stream) {
  Answer answer;
  bool have_message = false;
  for (;;) {
    Status st = reader_.ReadPacket(packet_);
    if (!st.ok()) {
      if (st.error().IsEof()) {
        return Error::OfClass(kConnectionLost, "the daemon closed the connection before answering");
      }
      return std::move(st).error();
    }
    if (packet_.id.stream < stream) continue;  // the tail of an earlier, abandoned call
    if (packet_.id.stream > stream) {
      return Error::OfClass(kConnectionLost, "protocol error: answer on stream " +
                                                 std::to_string(packet_.id.stream) +
                                                 " to a call on stream " + std::to_string(stream));
    }
    switch (packet_.kind) {
      case rpc::PacketKind::Message:
        if (have_message) {
          return Error::OfClass(kConnectionLost, "protocol error: a second reply message");
        }
        answer.record.assign(packet_.data);
        have_message = true;
        break;
      case rpc::PacketKind::CloseSend:
        return answer;
      case rpc::PacketKind::Error:
        answer.error = rpc::DecodeErrorPayload(packet_.data);
        answer.record.clear();
        return answer;
      case rpc::PacketKind::Close:
        return Error::OfClass(kConnectionLost, "the daemon abandoned the call");
      default:
        return Error::OfClass(kConnectionLost,
                              "protocol error: unexpected " + rpc::KindName(packet_.kind) + " packet");
    }
  }
}

}  // namespace vorrel::client
