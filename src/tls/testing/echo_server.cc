#include "tls/testing/echo_server.h"

#include <cstdint>

namespace vorrel::tls::testing {

Result<std::unique_ptr<EchoServer>> EchoServer::Start(ServerConfigPtr config,
                                                      const std::string& address) {
  auto listener = Listen(address, std::move(config));
  if (!listener.ok()) return std::move(listener).error();
  std::unique_ptr<EchoServer> server(new EchoServer());
  server->listener_ = std::move(*listener);
  std::string bound = server->listener_->Address();
  server->port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
  server->acceptor_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

EchoServer::~EchoServer() { Stop(); }

void EchoServer::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn.ok()) return;
    MutexLock lock(mu_);
    if (stopped_) return;
    auto* tls = static_cast<TlsConn*>(conn->get());
    size_t index = served_.size();
    served_.emplace_back();
    conns_.push_back(std::move(*conn));
    threads_.emplace_back([this, tls, index] { serve(tls, index); });
  }
}

void EchoServer::serve(TlsConn* conn, size_t index) {
  Served served;
  uint8_t buf[4096];
  auto n = conn->Read(buf);
  if (n.ok()) {
    served.received.assign(reinterpret_cast<const char*>(buf), *n);
    served.suite = conn->CipherSuite();
    served.resumed = conn->Resumed();
    std::string reply = "echo:" + served.received;
    (void)conn->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
  } else {
    served.error = n.error();
  }
  (void)conn->Close();
  MutexLock lock(mu_);
  served_[index] = std::move(served);
  cv_.NotifyAll();
}

std::optional<Served> EchoServer::WaitServed(size_t n, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  bool done = cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                            [&]() VORREL_NO_THREAD_SAFETY_ANALYSIS {
                              return served_.size() >= n && served_[n - 1].has_value();
                            });
  if (!done) return std::nullopt;
  return served_[n - 1];
}

void EchoServer::Stop() {
  if (!listener_) return;
  (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    for (auto& conn : conns_) (void)conn->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

}  // namespace vorrel::tls::testing
