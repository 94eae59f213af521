#pragma once

// Test support: a TLS server over the real listener. Each accepted connection gets a thread
// that reads once (which runs the handshake), answers "echo:" and what it read, and closes.
// What each handshake gave is recorded for the test to wait on.
//
// Threads: an acceptor (exits when Stop() closes the listener) and one per connection (exits
// after its answer or when its read fails). Stop() and the destructor join them all.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tls/listener.h"
#include "tls/tls_conn.h"

namespace vorrel::tls::testing {

struct Served {
  // The error of the first read; none when the handshake and the read succeeded.
  std::optional<Error> error;
  std::string suite;
  bool resumed = false;
  std::string received;
};

class EchoServer {
 public:
  // Listens on `address` ("127.0.0.1:0" for a free loopback port).
  static Result<std::unique_ptr<EchoServer>> Start(ServerConfigPtr config,
                                                   const std::string& address = "127.0.0.1:0");
  ~EchoServer();

  // The port the listener is bound to.
  int port() const { return port_; }
  // Waits up to `timeout` for the `n`-th connection (counting from 1) to finish its first
  // read; returns what it gave, or nothing after the timeout.
  std::optional<Served> WaitServed(size_t n, std::chrono::milliseconds timeout);
  void Stop();

 private:
  EchoServer() = default;
  void acceptLoop();
  void serve(TlsConn* conn, size_t index);

  std::unique_ptr<TlsListener> listener_;
  int port_ = 0;
  std::thread acceptor_;

  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Conn>> conns_ VORREL_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ VORREL_GUARDED_BY(mu_);
  std::vector<std::optional<Served>> served_ VORREL_GUARDED_BY(mu_);
  bool stopped_ VORREL_GUARDED_BY(mu_) = false;
};

}  // namespace vorrel::tls::testing
