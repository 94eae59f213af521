#include "serve/serve.h"

#include <memory>
#include <string>

#include "access/policy.h"
#include "access/policy_holder.h"
#include "audit/audit.h"
#include "base/context.h"
#include "base/limits.h"
#include "config/settings.h"
#include "handlers/agent.h"
#include "handlers/server.h"
#include "log/logger.h"
#include "proto/agent_description.h"
#include "proto/description.h"
#include "proto/records.h"
#include "rpc/server.h"
#include "serve/allocator.h"
#include "serve/call_guard.h"
#include "serve/reload.h"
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
  // Configuration-file keys (and their environment variables) only; none has a flag.
  ServeFiles files{insecure, ca, cert, key, settings.GetString("tls.crl"),
                   settings.GetString("access.policy")};
  const bool reload = settings.GetBool("tls.reload");
  const std::string audit_path = settings.GetString("audit.path");

  // Every connection holds a descriptor: allow as many as the hard limit lets this process
  // have.
  RaiseDescriptorLimit();

  // The schema and the library's log handler are set up once, before any serving thread
  // decodes a record.
  InitProtoRuntime();

  // The handler sets outlive the registry, which outlives the RPC server. Both services are
  // served on the same port and connection.
  handlers::Server handler_set;
  handlers::Agent agent_set;
  VorrelDescription description;
  AgentDescription agent_description;
  rpc::MethodRegistry registry;
  Status registered = registry.Register(handler_set, description);
  if (registered.ok()) registered = registry.Register(agent_set, agent_description);
  if (!registered.ok()) {
    return Error::Wrap("could not register RPC server", registered.error());
  }
  // Declared before the RPC server: connections that report to them end before they go.
  std::unique_ptr<audit::AuditLog> audit_log;
  access::PolicyHolder policy;
  std::unique_ptr<CallGuard> guard;
  // Declared before the server, whose connections tell it when they end; stopped once
  // serving has returned.
  MemoryTrimmer trimmer;

  if (insecure) {
    log::Warn("Using insecure TLS configuration, this should be avoided in production environments");
  }
  Result<tls::ServerConfigPtr> tls_config = BuildTlsConfig(files);
  if (!tls_config.ok()) {
    return Error::Wrap("could not initialize TLS config", std::move(tls_config).error());
  }
  LogConfigWarnings(**tls_config, files);

  // A broken policy stops the start as a broken certificate does.
  if (!files.policy.empty()) {
    auto loaded = access::Policy::Load(files.policy);
    if (!loaded.ok()) return Error::Wrap("could not load access policy", std::move(loaded).error());
    policy.Set(*std::move(loaded));
  }
  if (!audit_path.empty()) audit_log = std::make_unique<audit::AuditLog>(audit_path);
  // Without either, calls run exactly as they always have: no hook, nothing made per call.
  rpc::ManagerOptions options;
  options.buffers_released = [&trimmer] {
    ReleaseUnusedStack();
    trimmer.MemoryFreed();
  };
  if (!files.policy.empty() || audit_log != nullptr) {
    guard = std::make_unique<CallGuard>(files.policy.empty() ? nullptr : &policy, audit_log.get());
    options.call_hook = guard.get();
  }
  rpc::RpcServer rpc_server(registry, options, [&trimmer] { trimmer.MemoryFreed(); });

  const std::string address =
      settings.GetString("address") + ":" + std::to_string(settings.GetInt("port"));
  auto listener = tls::Listen(address, std::move(*tls_config));
  if (!listener.ok()) {
    return Error::Wrap("could not create TCP socket", std::move(listener).error());
  }
  ListenerCloser closer(**listener);
  if (audit_log != nullptr) {
    // A refused client shows in the audit file with its address and the TLS reason.
    audit::AuditLog* log = audit_log.get();
    (*listener)->set_on_handshake_failure([log](const tls::TlsListener::HandshakeFailure& f) {
      audit::Record record;
      record.time = f.accepted;
      record.started = f.accepted_steady;
      record.peer = f.peer;
      record.outcome = audit::Outcome::kRefused;
      record.error = f.error.text();
      // A failed write already made the log unavailable and said so; nothing else to do here.
      (void)log->Write(record);
    });
  }
  // Declared after the closer, so it stops (and joins its watcher) before the listener closes.
  std::unique_ptr<Reloader> reloader;
  if (reload) {
    reloader = std::make_unique<Reloader>(files, **listener, policy);
    reloader->Start();
  }

  log::Info("Starting vorrel on " + address);
  // Without a trimmer the daemon only keeps more memory after busy moments; it serves as well.
  (void)trimmer.Start([&rpc_server] { rpc_server.ReapEnded(); });
  // Never cancelled: serving ends only when accepting fails for good.
  Status served = rpc_server.Serve(Context::Background(), **listener);
  trimmer.Stop();
  return served;
}

}  // namespace vorrel::serve
