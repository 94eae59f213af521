#include "tls/tls_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>

#include "base/peer.h"
#include "tls/ssl_util.h"

namespace vorrel::tls {
namespace {

// A BIO over a non-blocking socket. OpenSSL's own socket BIO writes with write(2), so a peer
// that went away would raise SIGPIPE; this one sends with MSG_NOSIGNAL.
struct SocketBio {
  int fd;
  bool eof = false;
};

SocketBio* state(BIO* b) { return static_cast<SocketBio*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(state(b)->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(state(b)->fd, out, static_cast<size_t>(len), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    state(b)->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  delete state(b);
  BIO_set_data(b, nullptr);
  return 1;
}

// Made once and kept for the life of the process.
const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorrel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

}  // namespace

Result<std::unique_ptr<TlsConn>> TlsConn::Create(UniqueFd fd, ServerConfigPtr config,
                                                 std::chrono::milliseconds handshake_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + handshake_timeout;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::FromErrno("set non-blocking", errno);
  }
  ERR_clear_error();
  const BIO_METHOD* method = socketBioMethod();
  if (method == nullptr) return SslError("create socket BIO");
  SslPtr ssl(SSL_new(config->ssl_ctx()));
  if (!ssl) return SslError("create TLS session");
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return SslError("create socket BIO");
  BIO_set_data(bio, new SocketBio{fd.get()});
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_accept_state(ssl.get());
  // The record buffers (about 34 KB) stay while calls come; an idle connection gives them
  // back (ReleaseIdleBuffers). OpenSSL's own mode for that frees and allocates them again
  // around every record, which costs every call two large allocations from the shared arenas.
  // One recv takes whatever has arrived, not a record header and then its body.
  SSL_set_read_ahead(ssl.get(), 1);
  return std::unique_ptr<TlsConn>(
      new TlsConn(std::move(fd), std::move(config), ssl.release(), deadline));
}

TlsConn::TlsConn(UniqueFd fd, ServerConfigPtr config, ssl_st* ssl,
                 std::chrono::steady_clock::time_point handshake_deadline)
    : fd_(std::move(fd)),
      config_(std::move(config)),
      handshake_deadline_(handshake_deadline),
      ssl_(ssl) {}

TlsConn::~TlsConn() { SSL_free(ssl_); }

Error TlsConn::closedError(const char* op) const {
  return Error::FromErrno(op, EBADF);
}

TlsConn::Next TlsConn::classify(int ret, const char* op, std::optional<Error>* err) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Next::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      *err = Error::Eof();
      return Next::kFailed;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      *err = saved_errno != 0 ? Error::FromErrno(op, saved_errno) : Error::Eof();
      return Next::kFailed;
    default:
      *err = SslError(op);
      return Next::kFailed;
  }
}

TlsConn::Next TlsConn::handshakeStep(std::optional<Error>* err) {
  mu_.AssertHeld();
  if (handshake_done_) return Next::kDone;
  if (handshake_error_) {
    *err = *handshake_error_;
    return Next::kFailed;
  }
  ERR_clear_error();
  errno = 0;
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    handshake_done_ = true;
    // As after a short read: the client's first bytes are most likely still on their way.
    drained_ = SSL_has_pending(ssl_) == 0;
    peer_ = identify();
    return Next::kDone;
  }
  Next next = classify(ret, "tls handshake", err);
  if (next == Next::kFailed) {
    // A client that hangs up in the middle of the handshake gives a plain EOF; say where.
    if ((*err)->IsEof()) *err = Error("tls handshake: EOF");
    handshake_error_ = *err;
  }
  return next;
}

void TlsConn::timeOutHandshake() {
  mu_.AssertHeld();
  if (!handshake_done_ && !handshake_error_) handshake_error_ = Error("tls handshake: timed out");
}

bool TlsConn::waitSocket(Next want, std::chrono::steady_clock::time_point deadline) {
  pollfd p{};
  p.fd = fd_.get();
  p.events = want == Next::kWantRead ? POLLIN : POLLOUT;
  // Close shuts the socket down, which ends this wait with POLLHUP.
  for (;;) {
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(left.count());
    }
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

template <typename Step>
Status TlsConn::drive(const char* op, Step step,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return closedError(op);
    // Filled only when a step fails: most reads and writes need no error at all.
    std::optional<Error> err;
    Next next;
    bool handshaking = false;
    std::optional<Error> report;
    {
      MutexLock lock(mu_);
      // A client trickling its handshake byte by byte meets the deadline here.
      if (!handshake_done_ && std::chrono::steady_clock::now() >= handshake_deadline_) {
        timeOutHandshake();
      }
      next = handshakeStep(&err);
      handshaking = !handshake_done_;
      if (next == Next::kDone) {
        // SSL_get_error reads the queue, so it must hold nothing of earlier calls; peeking is
        // far cheaper than clearing, which walks every slot of the queue on every record.
        if (ERR_peek_error() != 0) ERR_clear_error();
        errno = 0;
        next = step(&err);
      }
      if (handshake_error_ && !failure_reported_ && on_handshake_failure_) {
        failure_reported_ = true;
        report = *handshake_error_;
        // OpenSSL's text for every refused client certificate is "certificate verify
        // failed"; the observer (an audit line) is told which check refused it.
        long verified = SSL_get_verify_result(ssl_);
        if (verified != X509_V_OK) {
          report = Error::Wrap(report->text(), Error(X509_verify_cert_error_string(verified)));
        }
      }
    }
    if (report) on_handshake_failure_(*report);
    switch (next) {
      case Next::kDone:
        return OkStatus();
      case Next::kFailed:
        if (closed_.load(std::memory_order_acquire)) return closedError(op);
        return *std::move(err);
      case Next::kWantRead:
      case Next::kWantWrite: {
        const auto until = handshaking ? handshake_deadline_
                                       : deadline.value_or(std::chrono::steady_clock::time_point::max());
        if (!waitSocket(next, until)) {
          if (!handshaking) return Error::FromErrno(op, ETIMEDOUT);
          MutexLock lock(mu_);
          timeOutHandshake();
        }
        break;
      }
    }
  }
}

Status TlsConn::Handshake() {
  return drive("tls handshake", [](std::optional<Error>*) { return Next::kDone; });
}

Result<size_t> TlsConn::read(std::span<uint8_t> buf,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  bool wait_first;
  {
    MutexLock lock(mu_);
    wait_first = drained_ && SSL_has_pending(ssl_) == 0;
  }
  // The last read took everything there was: asking OpenSSL now would cost a recv that finds
  // nothing (EAGAIN) before the wait. Waiting first makes it one poll and one recv.
  if (wait_first && !closed_.load(std::memory_order_acquire) &&
      !waitSocket(Next::kWantRead,
                  deadline.value_or(std::chrono::steady_clock::time_point::max()))) {
    return Error::FromErrno("read", ETIMEDOUT);
  }
  size_t got = 0;
  Status status = drive(
      "read",
      [&](std::optional<Error>* err) VORREL_NO_THREAD_SAFETY_ANALYSIS {
        int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
        if (ret == 1) {
          // A short read with nothing left in OpenSSL's buffers: most likely the socket is
          // empty too.
          drained_ = got < buf.size() && SSL_has_pending(ssl_) == 0;
          return Next::kDone;
        }
        drained_ = false;
        return classify(ret, "read", err);
      },
      deadline);
  if (!status.ok()) return std::move(status).error();
  return got;
}

Result<size_t> TlsConn::Read(std::span<uint8_t> buf) { return read(buf, std::nullopt); }

Result<size_t> TlsConn::ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds limit) {
  return read(buf, std::chrono::steady_clock::now() + limit);
}

bool TlsConn::WaitReadable(std::chrono::milliseconds limit) {
  // With bytes in OpenSSL's buffers, or after a read that filled its buffer, Read learns what
  // there is without waiting here.
  const auto mustWait = [this](bool* handshaken) {
    MutexLock lock(mu_);
    *handshaken = handshake_done_;
    return drained_ && SSL_has_pending(ssl_) == 0;
  };
  bool handshaken = false;
  bool wait = mustWait(&handshaken);
  // A connection is idle from the end of its handshake on, until its first call.
  if (!handshaken) wait = Handshake().ok() && mustWait(&handshaken);
  if (!wait) return true;
  if (closed_.load(std::memory_order_acquire)) return true;
  const auto deadline = limit == std::chrono::milliseconds::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  if (!waitSocket(Next::kWantRead, deadline)) return false;
  MutexLock lock(mu_);
  // The socket has bytes: the next Read asks OpenSSL at once instead of waiting again.
  drained_ = false;
  return true;
}

void TlsConn::ReleaseIdleBuffers() {
  MutexLock lock(mu_);
  // OpenSSL declines (and keeps both) while part of a record is buffered either way.
  if (handshake_done_) SSL_free_buffers(ssl_);
}

Status TlsConn::Write(std::span<const uint8_t> data) {
  if (data.empty()) return Handshake();
  return drive("write", [&](std::optional<Error>* err) VORREL_NO_THREAD_SAFETY_ANALYSIS {
    size_t written = 0;
    // Without partial writes OpenSSL writes all of `data` or asks to be called again with
    // the same buffer.
    int ret = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (ret == 1) return Next::kDone;
    return classify(ret, "write", err);
  });
}

Status TlsConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return OkStatus();
  {
    MutexLock lock(mu_);
    if (handshake_done_) {
      // Non-blocking: close_notify goes out if the socket has room for it, else it is lost.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::FromErrno("shutdown", errno);
  }
  return OkStatus();
}

std::shared_ptr<const PeerIdentity> TlsConn::identify() {
  mu_.AssertHeld();
  auto peer = std::make_shared<PeerIdentity>();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    char host[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      peer->address = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    } else if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      peer->address = "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
  }
  // Only a certificate that verification accepted gets here: the handshake fails otherwise.
  if (X509* cert = SSL_get0_peer_certificate(ssl_)) {
    peer->common_name = CommonName(cert);
    peer->fingerprint = CertificateFingerprint(cert);
    peer->sans = SubjectAltNames(cert);
  }
  return peer;
}

std::shared_ptr<const PeerIdentity> TlsConn::Peer() const {
  MutexLock lock(mu_);
  return peer_;
}

std::string TlsConn::CipherSuite() {
  MutexLock lock(mu_);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  return cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : "";
}

bool TlsConn::Resumed() {
  MutexLock lock(mu_);
  return SSL_session_reused(ssl_) == 1;
}

}  // namespace vorrel::tls
