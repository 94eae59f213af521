#include "ctl/ctl.h"

#include <algorithm>

// VORREL_BUILD_VERSION, VORREL_BUILD_COMMIT and VORREL_BUILD_DATE come from the build
// (src/ctl/CMakeLists.txt), which always defines them.

namespace vorrel::ctl {

namespace {

std::string commandHelp() {
  std::string out =
      "vorrelctl acts on the vorrel daemons of a fleet, from one machine to thousands at once:\n"
      "it runs a program, controls a systemd service or checks that the daemons answer.\n"
      "\n"
      "Usage:\n"
      "  vorrelctl VERB [flags] ARGS\n"
      "\n"
      "Verbs:\n";
  size_t width = 0;
  for (const Verb& v : Verbs()) width = std::max(width, v.name.size());
  for (const Verb& v : Verbs()) {
    out += "  ";
    out += v.name;
    out.append(width - v.name.size() + 3, ' ');
    out += v.summary;
    out += '\n';
  }
  out +=
      "\n"
      "Flags:\n"
      "  -h, --help      help for vorrelctl (\"vorrelctl VERB --help\" for a verb)\n"
      "      --version   version for vorrelctl\n"
      "\n"
      "Exit status:\n"
      "  0     every host ended ok\n"
      "  1     some host failed (non-zero exit or signal), was denied or answered another error\n"
      "  2     some host timed out, was unreachable or refused the connection (wins over 1)\n"
      "  64    usage or configuration error; nothing was sent\n"
      "  130   interrupted (Ctrl-C)\n";
  return out;
}

}  // namespace

std::string VersionLine() {
  return std::string("vorrelctl version ") + VORREL_BUILD_VERSION + ", commit: " +
         VORREL_BUILD_COMMIT + ", date: " + VORREL_BUILD_DATE + "\n";
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << commandHelp();
    return kExitUsage;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    if (first == "help" && args.size() > 1) {
      return Main({args[1], "--help"}, out, err);
    }
    out << commandHelp();
    return kExitOk;
  }
  if (first == "--version" || first == "version") {
    out << VersionLine();
    return kExitOk;
  }
  for (const Verb& v : Verbs()) {
    if (v.name == first) {
      return v.main(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
    }
  }
  if (!first.empty() && first[0] == '-') {
    err << "vorrelctl: flags come after the verb: vorrelctl VERB [flags] ARGS (see vorrelctl --help)\n";
  } else {
    err << "vorrelctl: unknown verb \"" << first << "\" (see vorrelctl --help)\n";
  }
  return kExitUsage;
}

}  // namespace vorrel::ctl
