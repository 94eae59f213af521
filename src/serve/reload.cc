#include "serve/reload.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <utility>

#include "log/logger.h"
#include "tls/self_signed.h"

namespace vorrel::serve {
namespace {

// How often the watcher looks at the files: a change is in force within this plus the time a
// rebuild takes, well inside the 5 s an operator is promised.
constexpr std::chrono::seconds kLookInterval{1};

// Entries of a Signature per file.
constexpr size_t kFieldsPerFile = 6;

}  // namespace

Result<tls::ServerConfigPtr> BuildTlsConfig(const ServeFiles& files) {
  if (files.insecure) return tls::InsecureTLSConfig();
  return tls::ServerTLSConfig(files.ca, files.cert, files.key, files.crl);
}

void LogConfigWarnings(const tls::ServerConfig& config, const ServeFiles& files) {
  if (files.insecure) return;
  for (const tls::ConfigWarning& w :
       tls::ConfigWarnings(config, files.ca, files.cert, ::time(nullptr))) {
    log::Fields fields{{"file", w.file}};
    if (!w.detail.empty()) fields.emplace("date", w.detail);
    log::WithFields(std::move(fields)).Warn(w.message);
  }
}

Reloader::Reloader(ServeFiles files, tls::TlsListener& listener, access::PolicyHolder& policy)
    : files_(std::move(files)), listener_(listener), policy_(policy) {
  // What was loaded at start-up is the first state: only a later change reloads.
  loaded_ = look();
}

Reloader::~Reloader() { Stop(); }

void Reloader::Start() {
  watcher_ = std::thread([this] { run(); });
}

void Reloader::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (watcher_.joinable()) watcher_.join();
}

Reloader::Signature Reloader::look() const {
  Signature sig;
  for (const std::string* path :
       {&files_.ca, &files_.cert, &files_.key, &files_.crl, &files_.policy}) {
    if (path->empty() || (files_.insecure && path != &files_.policy)) {
      sig.insert(sig.end(), kFieldsPerFile, 0);
      continue;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      sig.insert(sig.end(), {-1, errno, 0, 0, 0, 0});
      continue;
    }
    sig.insert(
        sig.end(),
        {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
         static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
         static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_nsec)});
  }
  return sig;
}

std::string Reloader::changedFile(const Signature& seen) const {
  const std::string* paths[] = {&files_.ca, &files_.cert, &files_.key, &files_.crl, &files_.policy};
  for (size_t i = 0; i < std::size(paths); ++i) {
    for (size_t j = i * kFieldsPerFile; j < (i + 1) * kFieldsPerFile; ++j) {
      if (j >= seen.size() || j >= loaded_.size() || seen[j] != loaded_[j]) return *paths[i];
    }
  }
  return files_.cert;
}

void Reloader::reload(const Signature& seen) {
  auto logFailure = [&](const Error& err) {
    const std::string file = changedFile(seen);
    // Once per change: the same files failing again stay quiet until they change.
    if (seen == failed_) return;
    failed_ = seen;
    log::WithFields({{"file", file}, {"error", err.text()}})
        .Error("Could not reload configuration, the previous one stays in force");
  };
  // The insecure configuration has no files: its throw-away certificate stays as it is.
  tls::ServerConfigPtr tls_config;
  if (!files_.insecure) {
    auto built = BuildTlsConfig(files_);
    if (!built.ok()) {
      logFailure(built.error());
      return;
    }
    tls_config = *std::move(built);
  }
  access::PolicyPtr policy;
  if (!files_.policy.empty()) {
    auto loaded = access::Policy::Load(files_.policy);
    if (!loaded.ok()) {
      logFailure(loaded.error());
      return;
    }
    policy = *std::move(loaded);
  }
  if (tls_config) {
    LogConfigWarnings(*tls_config, files_);
    listener_.SetConfig(std::move(tls_config));
  }
  if (policy) policy_.Set(std::move(policy));
  loaded_ = seen;
  failed_.clear();
  log::Info("Configuration reloaded");
}

void Reloader::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (wake_.WaitUntil(mu_, std::chrono::steady_clock::now() + kLookInterval,
                          [this]() VORREL_REQUIRES(mu_) { return stopping_; })) {
        return;
      }
    }
    Signature seen = look();
    if (seen != loaded_ && seen != failed_) reload(seen);
  }
}

}  // namespace vorrel::serve
