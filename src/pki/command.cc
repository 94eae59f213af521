// Main: the words of `vorrelctl pki ...` to the functions of pki.h.

#include <charconv>
#include <ostream>
#include <string>
#include <vector>

#include "base/exit_status.h"
#include "cli/flags.h"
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
    "  vorrelctl pki revoke DIR NAME-OR-FILE\n"
    "      record the certificate DIR/NAME.crt (or the FILE, a word with a '/' or ending\n"
    "      in .crt or .pem) as revoked in DIR/index.txt, the CA's database\n"
    "  vorrelctl pki crl DIR\n"
    "      write DIR/crl.pem, the CRL of every revoked certificate, next update in 30\n"
    "      days; daemons read it from tls.crl\n"
    "  vorrelctl pki check [--ca FILE] [--warn-days N] FILE...\n"
    "      show subject, issuer, SANs, usages, key type and days left of each certificate;\n"
    "      exit 1 when one has expired, ends within N days (default 30) or does not chain\n"
    "      to the CAs of --ca; for a CRL file, show its updates and revoked serials and\n"
    "      exit 1 when its next update is within 7 days or past, or its signature does not\n"
    "      verify by the CAs of --ca\n"
    "\n"
    "TYPE is ecdsa-p256 (the default), ed25519 or rsa3072. The CA is valid for 3650 days,\n"
    "other certificates for 825 days. Keys are written with mode 0600; existing keys and\n"
    "certificates are never overwritten (index.txt, crlnumber and crl.pem are replaced by a\n"
    "rename). --san takes one or more values and may be repeated.\n";

// The usage error of a failed parse, in this verb's own words.
std::string parseErrorText(const cli::FlagSet& flags, const Error& error) {
  const cli::FlagFailure& f = flags.failure();
  switch (f.kind) {
    case cli::FlagFailure::Kind::kUnknown:
      return "unknown option " + f.flag;
    case cli::FlagFailure::Kind::kNeedsArgument:
      return "option " + f.flag + " needs a value";
    default:
      return error.text();
  }
}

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
  // Each subcommand defines only the options it takes, so that another is refused.
  cli::FlagSet flags;
  const cli::Flag& help = flags.AddBool("help", 'h', false, "");
  size_t want = 0;
  if (verb == "init") {
    flags.AddString("key-type", 0, "", "");
    flags.AddString("name", 0, "", "");
    want = 1;
  } else if (verb == "server") {
    flags.AddString("key-type", 0, "", "");
    flags.AddString("san", 0, "", "").SetTakesList();
    want = 2;
  } else if (verb == "client") {
    flags.AddString("key-type", 0, "", "");
    want = 2;
  } else if (verb == "revoke") {
    want = 2;
  } else if (verb == "crl") {
    want = 1;
  } else if (verb == "check") {
    flags.AddString("ca", 0, "", "");
    flags.AddString("warn-days", 0, "", "");
  } else {
    return usageError(err, "unknown subcommand \"" + verb + "\"");
  }
  if (Status st = flags.Parse(rest); !st.ok()) {
    return usageError(err, parseErrorText(flags, st.error()));
  }
  if (help.bool_value()) {
    out << kUsage;
    return 0;
  }
  auto option = [&flags](std::string_view name) -> std::string {
    const cli::Flag* flag = flags.Lookup(name);
    return flag == nullptr ? "" : flag->string_value();
  };
  const std::vector<std::string>& positional = flags.args();

  if (verb == "check") {
    if (positional.empty()) return usageError(err, "check needs at least one FILE");
    CheckOptions options;
    options.ca_file = option("ca");
    if (const std::string text = option("warn-days"); !text.empty()) {
      int n = -1;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > 100000) {
        return usageError(err, "--warn-days needs a number of days from 0 to 100000");
      }
      options.warn_days = n;
    }
    int status = 0;
    for (const std::string& file : positional) {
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

  if (positional.size() != want) {
    return usageError(err, verb + " takes " + (want == 1 ? "DIR" : verb == "revoke" ? "DIR NAME-OR-FILE" : "DIR NAME") + ", got " +
                               std::to_string(positional.size()) + " word(s)");
  }
  if (verb == "revoke") {
    Result<Revoked> revoked = Revoke(positional[0], positional[1]);
    if (!revoked.ok()) {
      err << "vorrelctl pki revoke: " << revoked.error().text() << "\n";
      return 1;
    }
    out << "revoked " << revoked->cert_path << " (serial " << revoked->serial << ", "
        << revoked->subject << "); write the CRL with: vorrelctl pki crl " << positional[0]
        << "\n";
    return 0;
  }
  if (verb == "crl") {
    Result<MadeCrl> crl = MakeCrl(positional[0]);
    if (!crl.ok()) {
      err << "vorrelctl pki crl: " << crl.error().text() << "\n";
      return 1;
    }
    out << "made " << crl->path << " (" << crl->revoked << " revoked, next update "
        << crl->next_update << ")\n";
    return 0;
  }
  // A daemon certificate names how the daemon is reached; without one it is a usage error,
  // caught before any key is made.
  if (verb == "server" && flags.Get("san").values().empty()) {
    return usageError(err, "a server certificate needs at least one --san (the names and addresses "
                           "clients connect to)");
  }
  IssueOptions options;
  if (!option("key-type").empty()) {
    Result<KeyType> type = ParseKeyType(option("key-type"));
    if (!type.ok()) return usageError(err, type.error().text());
    options.key_type = *type;
  }
  options.ca_name = option("name");
  const std::string& dir = positional[0];
  Result<Made> made = verb == "init" ? InitCa(dir, options)
                      : verb == "server"
                          ? IssueServer(dir, positional[1], flags.Get("san").values(), options)
                          : IssueClient(dir, positional[1], options);
  if (!made.ok()) {
    err << "vorrelctl pki " << verb << ": " << made.error().text() << "\n";
    return 1;
  }
  out << "made " << made->cert_path << " (valid until " << made->not_after << ") and "
      << made->key_path << "\n";
  return 0;
}

}  // namespace vorrel::pki
