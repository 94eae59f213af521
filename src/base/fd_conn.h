#pragma once

// FdConn: a Conn over a connected stream socket (or a pipe end), as used by the tests and
// underneath TLS.

#include <atomic>

#include "base/conn.h"
#include "base/fd.h"

namespace vorrel {

class FdConn : public Conn {
 public:
  explicit FdConn(UniqueFd fd);
  ~FdConn() override;

  // Implements Conn.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadWithin(std::span<uint8_t> buf, std::chrono::milliseconds limit) override;
  bool WaitReadable(std::chrono::milliseconds limit) override;
  Status Write(std::span<const uint8_t> data) override;
  // Shuts the socket down in both directions, which wakes a blocked read or write.
  Status Close() override;

  int fd() const { return fd_.get(); }

 private:
  // Waits until the socket is readable (or shut down); ETIMEDOUT after `limit`
  // (milliseconds::max() for none).
  Status waitReadable(std::chrono::milliseconds limit);

  UniqueFd fd_;
  // Set by the first Close (any thread); read by Read and Write to fail fast afterwards.
  std::atomic<bool> closed_{false};
};

// A connected pair of AF_UNIX stream sockets, with O_CLOEXEC.
Result<std::pair<UniqueFd, UniqueFd>> SocketPair();

}  // namespace vorrel
