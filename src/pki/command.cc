// Main: the words of `vorrelctl pki ...` to the functions of pki.h.

#include <charconv>
#include <ostream>
#include <string>
#include <vector>

#include "pki/pki.h"

namespace vorrel::pki {
namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  vorrelctl pki init DIR [--key-type TYPE] [--name TEXT]\n"
    "      make a CA: DIR/ca.key and DIR/ca.crt (DIR is made, mode 0700, when missing),\n"
    "      named TEXT (default \"vorrel CA\")\n"
    "  vorrelctl pki server DIR NAME --san NAME-OR-IP... [--key-type TYPE]\n"
    "      make DIR/NAME.key and DIR/NAME.crt, a daemon certificate (serverAuth) signed by\n"
    "      DIR/ca for the given DNS names and IP addresses\n"
    "  vorrelctl pki client DIR NAME [--key-type TYPE]\n"
    "      make DIR/NAME.key and DIR/NAME.crt, a client certificate (clientAuth) signed by\n"
    "      DIR/ca\n"
    "  vorrelctl pki check [--ca FILE] [--warn-days N] FILE...\n"
    "      show subject, issuer, SANs, usages, key type and days left of each certificate;\n"
    "      exit 1 when one has expired, ends within N days (default 30) or does not chain\n"
    "      to the CAs of --ca\n"
    "\n"
    "TYPE is ecdsa-p256 (the default), ed25519 or rsa3072. The CA is valid for 3650 days,\n"
    "other certificates for 825 days. Keys are written with mode 0600; existing files are\n"
    "never overwritten. --san takes one or more values and may be repeated.\n";

struct Parsed {
  std::vector<std::string> positional;
  std::vector<std::string> sans;
  std::string key_type;
  std::string ca;
  std::string warn_days;
  std::string name;
  bool help = false;
};

// Splits the words after the subcommand into positional words and options. `allowed` holds
// the options the subcommand takes.
Result<Parsed> parse(const std::vector<std::string>& words,
                     const std::vector<std::string>& allowed) {
  Parsed p;
  bool in_san = false;
  bool only_positional = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (only_positional || w.empty() || w[0] != '-' || w == "-") {
      if (in_san) {
        p.sans.push_back(w);
      } else {
        p.positional.push_back(w);
      }
      continue;
    }
    in_san = false;
    if (w == "--") {
      only_positional = true;
      continue;
    }
    if (w == "-h" || w == "--help") {
      p.help = true;
      continue;
    }
    std::string name = w;
    std::string value;
    bool has_value = false;
    size_t eq = w.find('=');
    if (eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      has_value = true;
    }
    bool known = false;
    for (const std::string& a : allowed) known = known || a == name;
    if (!known) return Error("unknown option " + name);
    if (!has_value) {
      if (name == "--san") {
        in_san = true;
        continue;
      }
      if (i + 1 >= words.size()) return Error("option " + name + " needs a value");
      value = words[++i];
    }
    if (name == "--san") {
      p.sans.push_back(value);
      in_san = true;
    } else if (name == "--key-type") {
      p.key_type = value;
    } else if (name == "--ca") {
      p.ca = value;
    } else if (name == "--warn-days") {
      p.warn_days = value;
    } else if (name == "--name") {
      p.name = value;
    }
  }
  return p;
}

// The exit status of a usage error, the same for every verb of vorrelctl.
constexpr int kExitUsage = 64;

int usageError(std::ostream& err, const std::string& text) {
  err << "vorrelctl pki: " << text << "\n\n" << kUsage;
  return kExitUsage;
}

}  // namespace

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usageError(err, "missing subcommand");
  const std::string& verb = args[0];
  if (verb == "help" || verb == "-h" || verb == "--help") {
    out << kUsage;
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  std::vector<std::string> allowed;
  size_t want = 0;
  if (verb == "init") {
    allowed = {"--key-type", "--name"};
    want = 1;
  } else if (verb == "server") {
    allowed = {"--key-type", "--san"};
    want = 2;
  } else if (verb == "client") {
    allowed = {"--key-type"};
    want = 2;
  } else if (verb == "check") {
    allowed = {"--ca", "--warn-days"};
  } else {
    return usageError(err, "unknown subcommand \"" + verb + "\"");
  }
  Result<Parsed> parsed = parse(rest, allowed);
  if (!parsed.ok()) return usageError(err, parsed.error().text());
  if (parsed->help) {
    out << kUsage;
    return 0;
  }

  if (verb == "check") {
    if (parsed->positional.empty()) return usageError(err, "check needs at least one FILE");
    CheckOptions options;
    options.ca_file = parsed->ca;
    if (!parsed->warn_days.empty()) {
      const std::string& text = parsed->warn_days;
      int n = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 100000) {
        return usageError(err, "--warn-days needs a number of days from 0 to 100000");
      }
      options.warn_days = n;
    }
    int status = 0;
    for (const std::string& file : parsed->positional) {
      Result<bool> passed = Check(file, options, out);
      if (!passed.ok()) {
        err << "vorrelctl pki check: " << passed.error().text() << "\n";
        status = 1;
      } else if (!*passed) {
        status = 1;
      }
    }
    return status;
  }

  if (parsed->positional.size() != want) {
    return usageError(err, verb + " takes " + (want == 1 ? "DIR" : "DIR NAME") + ", got " +
                               std::to_string(parsed->positional.size()) + " word(s)");
  }
  IssueOptions options;
  if (!parsed->key_type.empty()) {
    Result<KeyType> type = ParseKeyType(parsed->key_type);
    if (!type.ok()) return usageError(err, type.error().text());
    options.key_type = *type;
  }
  options.ca_name = parsed->name;
  const std::string& dir = parsed->positional[0];
  Result<Made> made = verb == "init" ? InitCa(dir, options)
                      : verb == "server"
                          ? IssueServer(dir, parsed->positional[1], parsed->sans, options)
                          : IssueClient(dir, parsed->positional[1], options);
  if (!made.ok()) {
    err << "vorrelctl pki " << verb << ": " << made.error().text() << "\n";
    return 1;
  }
  out << "made " << made->cert_path << " (valid until " << made->not_after << ") and "
      << made->key_path << "\n";
  return 0;
}

}  // namespace vorrel::pki
