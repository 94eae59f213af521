// The flag parser with the daemon's own flag set: the input, cut at NUL bytes, is the argument
// list after the program name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  vorrel::cli::FlagSet flags;
  flags.AddString("config", 'c', "/etc/vorrel/config.toml", "config file");
  flags.AddString("loglevel", 'l', "info", "Log level");
  flags.AddBool("json", 'j', false, "Output logs in JSON format");
  flags.AddInt("port", 'p', 1337, "Port to listen on for connections");
  flags.AddString("address", 'a', "0.0.0.0", "Address to listen on for connections");
  flags.AddBool("insecure", 0, false, "Skip client certificate verification");
  flags.AddString("ca", 0, "ca.crt", "Path to the CA cert");
  flags.AddString("cert", 0, "vorrel.crt", "Path to the server cert");
  flags.AddString("key", 0, "vorrel.key", "Path to the server key");
  flags.AddBool("help", 'h', false, "help for vorrel");
  flags.AddBool("version", 'v', false, "version for vorrel");
  (void)flags.Parse(args);
  (void)flags.FlagUsages();
  return 0;
}
