#include "dbus/address.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace vorrel::dbus {
namespace {

constexpr size_t kNonceSize = 16;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) {
      return Error("dbus: invalid address (bad escape in value)");
    }
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error("dbus: invalid address (bad escape in value)");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<UniqueFd> dialUnix(const AddressEntry& e) {
  const std::string* path = e.Get("path");
  const std::string* abstract = e.Get("abstract");
  if (path == nullptr && abstract == nullptr) {
    return Error("dbus: invalid address (neither path nor abstract set)");
  }
  if (path != nullptr && abstract != nullptr) {
    return Error("dbus: invalid address (both path and abstract set)");
  }
  const std::string& name = path != nullptr ? *path : *abstract;
  const std::string shown = path != nullptr ? *path : "@" + *abstract;
  const std::string op = "dial unix " + shown + ": connect";

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t len;
  if (path != nullptr) {
    if (name.empty() || name.size() >= sizeof(sa.sun_path)) return Error::FromErrno(op, EINVAL);
    std::memcpy(sa.sun_path, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else {
    if (name.size() + 1 > sizeof(sa.sun_path)) return Error::FromErrno(op, EINVAL);
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("dial unix " + shown + ": socket", errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
    if (errno != EINTR) return Error::FromErrno(op, errno);
  }
}

Status sendNonce(int fd, const std::string& file) {
  UniqueFd nf(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!nf.valid()) return Error::FromErrno("open " + file, errno);
  char nonce[kNonceSize];
  size_t got = 0;
  while (got < kNonceSize) {
    ssize_t n = ::read(nf.get(), nonce + got, kNonceSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read " + file, errno);
    if (n == 0) return Error("dbus: nonce file " + file + " is shorter than 16 bytes");
    got += static_cast<size_t>(n);
  }
  size_t sent = 0;
  while (sent < kNonceSize) {
    ssize_t n = ::send(fd, nonce + sent, kNonceSize - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write nonce", errno);
    sent += static_cast<size_t>(n);
  }
  return OkStatus();
}

Result<UniqueFd> dialTcp(const AddressEntry& e, bool nonce) {
  const std::string* host = e.Get("host");
  const std::string* port = e.Get("port");
  if (host == nullptr || port == nullptr || host->empty() || port->empty()) {
    return Error("dbus: invalid address (host or port not set)");
  }
  const std::string* noncefile = e.Get("noncefile");
  if (nonce && (noncefile == nullptr || noncefile->empty())) {
    return Error("dbus: invalid address (noncefile not set)");
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (const std::string* family = e.Get("family")) {
    if (*family == "ipv4") {
      hints.ai_family = AF_INET;
    } else if (*family == "ipv6") {
      hints.ai_family = AF_INET6;
    } else {
      return Error("dbus: invalid address (unknown family " + *family + ")");
    }
  }
  const std::string shown =
      (host->find(':') != std::string::npos ? "[" + *host + "]" : *host) + ":" + *port;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host->c_str(), port->c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Error("dial tcp " + shown + ": lookup " + *host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, &::freeaddrinfo);
  Error last("dial tcp " + shown + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::FromErrno("dial tcp " + shown + ": socket", errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      last = Error::FromErrno("dial tcp " + shown + ": connect", errno);
      continue;
    }
    if (nonce) VORREL_RETURN_IF_ERROR(sendNonce(fd.get(), *noncefile));
    return fd;
  }
  return last;
}

Result<UniqueFd> dialEntry(std::string_view text) {
  auto entry = ParseAddressEntry(text);
  if (!entry.ok()) return entry.error();
  if (entry->transport == "unix") return dialUnix(*entry);
  if (entry->transport == "tcp") return dialTcp(*entry, false);
  if (entry->transport == "nonce-tcp") return dialTcp(*entry, true);
  return Error("dbus: invalid bus address (invalid or unsupported transport)");
}

}  // namespace

const std::string* AddressEntry::Get(std::string_view key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<AddressEntry> ParseAddressEntry(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Error("dbus: invalid bus address (no transport)");
  AddressEntry e;
  e.transport = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Error("dbus: invalid address (key=value expected)");
    }
    auto value = unescape(pair.substr(eq + 1));
    if (!value.ok()) return value.error();
    e.params.emplace_back(std::string(pair.substr(0, eq)), std::move(*value));
  }
  return e;
}

Result<UniqueFd> DialAddress(std::string_view address) {
  Error last("dbus: invalid bus address (no transport)");
  size_t start = 0;
  for (;;) {
    size_t semi = address.find(';', start);
    std::string_view entry =
        address.substr(start, semi == std::string_view::npos ? semi : semi - start);
    auto fd = dialEntry(entry);
    if (fd.ok()) return fd;
    last = fd.error();
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return last;
}

}  // namespace vorrel::dbus
