#pragma once

// The verbs' entry points (see ctl.h for the signature), one file each: verb_run.cc (run, sh),
// verb_service.cc, verb_copy.cc, verb_fetch.cc, verb_ping.cc, verb_hosts.cc; pki's is pki/pki.h.

#include <ostream>
#include <string>
#include <vector>

namespace vorrel::ctl {

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ShMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ServiceMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CopyMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int FetchMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int InfoMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int PingMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int HostsMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorrel::ctl
