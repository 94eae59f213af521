#include "base/fd_conn.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorrel {

FdConn::FdConn(UniqueFd fd) : fd_(std::move(fd)) {}

FdConn::~FdConn() = default;

Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  if (closed_.load(std::memory_order_acquire)) return Error::FromErrno("read", EBADF);
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error::Eof();
    int err = errno;
    if (err == EINTR) continue;
    return Error::FromErrno("read", err);
  }
}

Status FdConn::waitReadable(std::chrono::milliseconds limit) {
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto deadline = forever ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now() + limit;
  pollfd p{fd_.get(), POLLIN, 0};
  // Close shuts the socket down, which ends this wait with POLLHUP and the read then fails.
  for (;;) {
    int timeout = -1;
    if (!forever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::FromErrno("read", ETIMEDOUT);
      timeout = static_cast<int>(left.count());
    }
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return OkStatus();
    if (n < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
  }
}

Result<size_t> FdConn::ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds limit) {
  if (closed_.load(std::memory_order_acquire)) return Error::FromErrno("read", EBADF);
  VORREL_RETURN_IF_ERROR(waitReadable(limit));
  return Read(buf);
}

bool FdConn::WaitReadable(std::chrono::milliseconds limit) {
  if (closed_.load(std::memory_order_acquire)) return true;
  Status st = waitReadable(limit);
  // A failed poll is for the read to report.
  return st.ok() || st.error().sys_errno() != ETIMEDOUT;
}

Status FdConn::Write(std::span<const uint8_t> data) {
  if (closed_.load(std::memory_order_acquire)) return Error::FromErrno("write", EPIPE);
  bool is_socket = true;
  while (!data.empty()) {
    ssize_t n;
    if (is_socket) {
      // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the daemon.
      n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        is_socket = false;
        continue;
      }
    } else {
      n = ::write(fd_.get(), data.data(), data.size());
    }
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      return Error::FromErrno("write", err);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status FdConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return OkStatus();
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN && errno != ENOTSOCK) {
    return Error::FromErrno("shutdown", errno);
  }
  return OkStatus();
}

Result<std::pair<UniqueFd, UniqueFd>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::FromErrno("socketpair", errno);
  }
  return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

}  // namespace vorrel
