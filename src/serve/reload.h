#pragma once

// Taking changed TLS and policy files without a restart (tls.reload). A watcher thread looks
// at the files once a second; when one has changed (another inode, size or modification time,
// as a rename over the file or an edit in place gives), it builds the whole configuration
// again: a new TLS configuration goes to the listener for connections accepted from then on,
// a new policy to the holder. Running connections keep what they started with. A change that
// fails to load keeps the previous configuration in force and is logged at error level once
// (again only after the files change once more).
//
// Threads: one watcher, started by Start() and owned by the run step; it exits when Stop() is
// called (the destructor calls it), which wakes it from its wait and joins it.

#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

#include "access/policy_holder.h"
#include "base/mutex.h"
#include "base/result.h"
#include "tls/listener.h"
#include "tls/server_config.h"

namespace vorrel::serve {

// The files the daemon serves from; empty paths are not used.
struct ServeFiles {
  bool insecure = false;
  std::string ca;
  std::string cert;
  std::string key;
  std::string crl;
  std::string policy;
};

// Builds the TLS configuration of `files` (the throw-away one when insecure).
Result<tls::ServerConfigPtr> BuildTlsConfig(const ServeFiles& files);
// Logs one warning line for each of the configuration's warnings.
void LogConfigWarnings(const tls::ServerConfig& config, const ServeFiles& files);

class Reloader {
 public:
  // `listener` and `policy` outlive the Reloader.
  Reloader(ServeFiles files, tls::TlsListener& listener, access::PolicyHolder& policy);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  void Start();
  // Returns when the watcher thread is gone.
  void Stop();

 private:
  // What one look at the files saw: for each file its device, inode, size and modification
  // time, or errno when it could not be looked at.
  using Signature = std::vector<long long>;
  Signature look() const;
  // The first file whose part of `seen` differs from what was loaded.
  std::string changedFile(const Signature& seen) const;
  // Builds and installs the configuration; logs a failure.
  void reload(const Signature& seen);
  void run();

  // Set at construction, then read-only.
  const ServeFiles files_;
  tls::TlsListener& listener_;
  access::PolicyHolder& policy_;

  // Watcher thread only.
  Signature loaded_;
  Signature failed_;

  Mutex mu_;
  CondVar wake_;
  bool stopping_ VORREL_GUARDED_BY(mu_) = false;
  // Started by Start(), joined by Stop().
  std::thread watcher_;
};

}  // namespace vorrel::serve
