#pragma once

// The verbs' entry points (see ctl.h for the signature).

#include <ostream>
#include <string>
#include <vector>

namespace vorrel::ctl {

int RunMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ShMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int ServiceMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int PingMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int HostsMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorrel::ctl
