#include "serve/serve.h"

#include <memory>
#include <string>

#include "base/context.h"
#include "base/limits.h"
#include "config/settings.h"
#include "handlers/server.h"
#include "log/logger.h"
#include "proto/description.h"
#include "proto/records.h"
#include "rpc/server.h"
#include "tls/listener.h"
#include "tls/self_signed.h"
#include "tls/server_config.h"

namespace vorrel::serve {
namespace {

// Closes the listener on every way out of the run step; the close's own error is of no use
// by then.
class ListenerCloser {
 public:
  explicit ListenerCloser(Listener& listener) : listener_(listener) {}
  ~ListenerCloser() { (void)listener_.Close(); }
  ListenerCloser(const ListenerCloser&) = delete;
  ListenerCloser& operator=(const ListenerCloser&) = delete;

 private:
  Listener& listener_;
};

}  // namespace

Status Run() {
  const config::Settings& settings = config::Settings::Global();
  const bool insecure = settings.GetBool("tls.insecure");
  const std::string ca = settings.GetString("tls.ca");
  const std::string cert = settings.GetString("tls.cert");
  const std::string key = settings.GetString("tls.key");

  // Every connection holds a descriptor: allow as many as the hard limit lets this process
  // have.
  RaiseDescriptorLimit();

  // The schema and the library's log handler are set up once, before any serving thread
  // decodes a record.
  InitProtoRuntime();

  // The handler set outlives the registry, which outlives the RPC server.
  handlers::Server handler_set;
  VorrelDescription description;
  rpc::MethodRegistry registry;
  if (Status registered = registry.Register(handler_set, description); !registered.ok()) {
    return Error::Wrap("could not register RPC server", registered.error());
  }
  rpc::RpcServer rpc_server(registry);

  Result<tls::ServerConfigPtr> tls_config = Error("no TLS configuration");
  if (insecure) {
    log::Warn("Using insecure TLS configuration, this should be avoided in production environments");
    tls_config = tls::InsecureTLSConfig();
  } else {
    tls_config = tls::ServerTLSConfig(ca, cert, key);
  }
  if (!tls_config.ok()) {
    return Error::Wrap("could not initialize TLS config", std::move(tls_config).error());
  }

  const std::string address =
      settings.GetString("address") + ":" + std::to_string(settings.GetInt("port"));
  auto listener = tls::Listen(address, std::move(*tls_config));
  if (!listener.ok()) {
    return Error::Wrap("could not create TCP socket", std::move(listener).error());
  }
  ListenerCloser closer(**listener);

  log::Info("Starting vorrel on " + address);
  // Never cancelled: serving ends only when accepting fails for good.
  return rpc_server.Serve(Context::Background(), **listener);
}

}  // namespace vorrel::serve
