// A daemon as it was before the Agent service: the Vorrel service alone, insecure TLS on
// 127.0.0.1 and the port given as the only argument. It prints the daemon's start-up line
// and serves until it is killed. Peers are tested against it for what they meet on a host
// not yet upgraded.

#include <cstdio>
#include <string>

#include "base/context.h"
#include "handlers/server.h"
#include "proto/description.h"
#include "proto/records.h"
#include "rpc/server.h"
#include "tls/listener.h"
#include "tls/self_signed.h"

int main(int argc, char** argv) {
  using namespace vorrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  InitProtoRuntime();
  handlers::Server handler_set;
  VorrelDescription description;
  rpc::MethodRegistry registry;
  if (!registry.Register(handler_set, description).ok()) return 1;
  rpc::RpcServer server(registry);
  auto config = tls::InsecureTLSConfig();
  if (!config.ok()) return 1;
  const std::string address = std::string("127.0.0.1:") + argv[1];
  auto listener = tls::Listen(address, std::move(*config));
  if (!listener.ok()) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("Starting vorrel on %s\n", address.c_str());
  std::fflush(stdout);
  Status served = server.Serve(Context::Background(), **listener);
  return served.ok() ? 0 : 1;
}
