#include "tls/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tls/tls_conn.h"

namespace vorrel::tls {
namespace {

constexpr int kBacklog = 4096;

struct HostPort {
  std::string host;
  std::string port;
};

Error addressError(const std::string& address, const char* why) {
  return Error("listen tcp: address " + address + ": " + why);
}

// Splits "host:port", "[host]:port" or ":port" at the last colon.
Result<HostPort> splitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return addressError(address, "missing port in address");
  HostPort out;
  size_t host_from = 0;
  size_t host_to = 0;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string::npos) return addressError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addressError(address, "missing port in address");
    if (end + 1 != colon) {
      return addressError(address, address[end + 1] == ':' ? "too many colons in address"
                                                           : "missing port in address");
    }
    out.host = address.substr(1, end - 1);
    host_from = 1;
    host_to = end + 1;
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) {
      return addressError(address, "too many colons in address");
    }
  }
  if (address.find('[', host_from) != std::string::npos) {
    return addressError(address, "unexpected '[' in address");
  }
  if (address.find(']', host_to) != std::string::npos) {
    return addressError(address, "unexpected ']' in address");
  }
  out.port = address.substr(colon + 1);
  return out;
}

Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return addressError(port, "invalid port");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return addressError(port, "invalid port");
  }
  return static_cast<uint16_t>(value);
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  bool wildcard = false;
};

void setPort(SockAddr* addr, uint16_t port) {
  if (addr->storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr->storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&addr->storage)->sin_port = htons(port);
  }
}

SockAddr wildcard6() {
  SockAddr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = in6addr_any;
  a.len = sizeof(sockaddr_in6);
  a.wildcard = true;
  return a;
}

SockAddr wildcard4() {
  SockAddr a;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  in4->sin_family = AF_INET;
  in4->sin_addr.s_addr = htonl(INADDR_ANY);
  a.len = sizeof(sockaddr_in);
  a.wildcard = true;
  return a;
}

bool isUnspecified(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (sa->sa_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return false;
}

// The host as a socket address: a literal, or the first address a name resolves to, IPv4
// first.
Result<SockAddr> resolveHost(const std::string& host) {
  if (host.empty()) return wildcard6();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    hints.ai_flags = AI_ADDRCONFIG;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  }
  if (rc != 0) {
    std::string why;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      why = "no such host";
    } else if (rc == EAI_SYSTEM) {
      why = ErrnoText(errno);
    } else {
      why = ::gai_strerror(rc);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(why[0]));
    }
    return Error("listen tcp: lookup " + host + ": " + why);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && pick == nullptr) pick = ai;
  }
  if (pick == nullptr) {
    ::freeaddrinfo(found);
    return Error("listen tcp: lookup " + host + ": no suitable address");
  }
  SockAddr out;
  std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
  out.len = static_cast<socklen_t>(pick->ai_addrlen);
  out.wildcard = isUnspecified(pick->ai_addr);
  ::freeaddrinfo(found);
  if (out.wildcard) return wildcard6();
  return out;
}

std::string formatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
}

// A client's address as "192.0.2.1:40000" or "[2001:db8::1]:40000"; an IPv4 client of a
// dual-stack socket shows as its IPv4 address.
std::string formatPeer(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_storage v4{};
      auto* in4 = reinterpret_cast<sockaddr_in*>(&v4);
      in4->sin_family = AF_INET;
      in4->sin_port = in6->sin6_port;
      std::memcpy(&in4->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      return formatAddress(v4);
    }
  }
  return formatAddress(ss);
}

// A socket of the address's family; for IPv6 with IPv4-mapped clients allowed. Fails with
// the errno of the failed call.
Result<UniqueFd> openSocket(const SockAddr& addr) {
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  if (addr.storage.ss_family == AF_INET6) {
    int off = 0;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return Error::FromErrno("setsockopt", errno);
    }
  }
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TlsListener>> Listen(const std::string& address, ServerConfigPtr config) {
  auto parts = splitHostPort(address);
  if (!parts.ok()) return std::move(parts).error();
  auto port = parsePort(parts->port);
  if (!port.ok()) return std::move(port).error();
  auto addr = resolveHost(parts->host);
  if (!addr.ok()) return std::move(addr).error();
  setPort(&*addr, *port);

  auto fd = openSocket(*addr);
  if (!fd.ok() && addr->wildcard) {
    // No IPv6 on this host (or no dual-stack sockets): all IPv4 addresses then.
    addr = wildcard4();
    setPort(&*addr, *port);
    fd = openSocket(*addr);
  }
  if (!fd.ok()) return Error::Wrap("listen tcp " + address, std::move(fd).error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0) {
    return Error::Wrap("listen tcp " + address, Error::FromErrno("bind", errno));
  }
  if (::listen(fd->get(), kBacklog) != 0) {
    return Error::Wrap("listen tcp " + address, Error::FromErrno("listen", errno));
  }
  return std::unique_ptr<TlsListener>(new TlsListener(std::move(*fd), std::move(config)));
}

TlsListener::TlsListener(UniqueFd fd, ServerConfigPtr config)
    : fd_(std::move(fd)), config_(std::move(config)), handshake_timeout_(kHandshakeTimeout) {}

TlsListener::~TlsListener() = default;

Result<std::unique_ptr<Conn>> TlsListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return Error("accept: listener closed");
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (closed_.load(std::memory_order_acquire)) {
        return Error("accept: listener closed");
      }
      return Error::FromErrno("accept", err);
    }
    UniqueFd conn_fd(fd);
    int on = 1;
    // Best effort: a socket without it still works, only slower.
    ::setsockopt(conn_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto conn = TlsConn::Create(std::move(conn_fd), config(), handshake_timeout_);
    // Dropping the descriptor closes this one connection; the listener is fine.
    if (!conn.ok()) continue;
    if (on_handshake_failure_) {
      (*conn)->set_on_handshake_failure(
          [observer = on_handshake_failure_, peer = formatPeer(peer),
           accepted = std::chrono::system_clock::now(),
           accepted_steady = std::chrono::steady_clock::now()](const Error& err) {
            observer(HandshakeFailure{peer, err, accepted, accepted_steady});
          });
    }
    return std::unique_ptr<Conn>(std::move(*conn));
  }
}

void TlsListener::SetConfig(ServerConfigPtr config) {
  MutexLock lock(config_mu_);
  config_ = std::move(config);
}

ServerConfigPtr TlsListener::config() const {
  MutexLock lock(config_mu_);
  return config_;
}

Status TlsListener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return OkStatus();
  // Wakes a blocked accept (it fails with EINVAL); the descriptor stays open until the
  // destructor so that it cannot be reused under a running Accept.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Error::FromErrno("shutdown", errno);
  }
  return OkStatus();
}

std::string TlsListener::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return formatAddress(ss);
}

}  // namespace vorrel::tls
