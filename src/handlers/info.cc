#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/peer.h"
#include "handlers/agent.h"

#ifndef VORREL_BUILD_VERSION
#define VORREL_BUILD_VERSION ""
#endif

namespace vorrel::handlers {

Result<std::unique_ptr<InfoResponse>> Agent::Info(rpc::CallContext& ctx, const InfoRequest&) {
  auto resp = std::make_unique<InfoResponse>();
  resp->set_version(VORREL_BUILD_VERSION);
  char host[HOST_NAME_MAX + 1] = "";
  if (::gethostname(host, sizeof host) == 0) {
    host[HOST_NAME_MAX] = '\0';
    resp->set_hostname(host);
  }
  utsname uts{};
  if (::uname(&uts) == 0) resp->set_kernel(std::string(uts.sysname) + " " + uts.release);
  struct sysinfo si {};
  if (::sysinfo(&si) == 0 && si.uptime > 0) resp->set_uptime_s(static_cast<uint64_t>(si.uptime));
  if (const PeerIdentity* peer = PeerOf(ctx)) {
    resp->set_identity(peer->common_name);
    resp->set_fingerprint(peer->fingerprint);
  }
  for (const char* feature : kFeatures) resp->add_features(feature);
  return resp;
}

}  // namespace vorrel::handlers
