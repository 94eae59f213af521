#include "cli/flags.h"

#include <gtest/gtest.h>

namespace vorrel::cli {
namespace {

// The daemon's flag set, as the root command defines it.
void defineAll(FlagSet& f) {
  f.AddString("config", 'c', "/etc/vorrel/config.toml", "config file");
  f.AddString("loglevel", 'l', "info", "Log level");
  f.AddBool("json", 'j', false, "Output logs in JSON format");
  f.AddInt("port", 'p', 1337, "Port to listen on for connections");
  f.AddString("address", 'a', "0.0.0.0", "Address to listen on for connections");
  f.AddBool("insecure", 0, false, "Skip client certificate verification");
  f.AddString("ca", 0, "ca.crt", "Path to the CA cert");
  f.AddString("cert", 0, "vorrel.crt", "Path to the server cert");
  f.AddString("key", 0, "vorrel.key", "Path to the server key");
  f.AddBool("help", 'h', false, "help for vorrel");
  f.AddBool("version", 'v', false, "version for vorrel");
}

struct ParseRow {
  const char* name;
  std::vector<std::string> args;
  // Empty when parsing succeeds.
  std::string error;
  // "flag=value" for each flag that must have appeared with that value.
  std::vector<std::string> set;
  std::vector<std::string> positional;
};

const ParseRow kParseRows[] = {
    {"no arguments", {}, "", {}, {}},
    {"long with equals", {"--port=8080"}, "", {"port=8080"}, {}},
    {"long with next argument", {"--port", "8080"}, "", {"port=8080"}, {}},
    {"long value may start with a dash", {"--loglevel", "-x"}, "", {"loglevel=-x"}, {}},
    {"long empty value", {"--address="}, "", {"address="}, {}},
    {"short with next argument", {"-p", "8080"}, "", {"port=8080"}, {}},
    {"short attached", {"-p8080"}, "", {"port=8080"}, {}},
    {"short attached with equals", {"-p=8080"}, "", {"port=8080"}, {}},
    {"boolean group", {"-jh"}, "", {"json=true", "help=true"}, {}},
    {"group ending in value flag", {"-jldebug"}, "", {"json=true", "loglevel=debug"}, {}},
    {"group ending in value flag, next argument",
     {"-jl", "debug"},
     "",
     {"json=true", "loglevel=debug"},
     {}},
    {"boolean with equals false", {"--json=false"}, "", {"json=false"}, {}},
    {"boolean short with equals", {"-j=false"}, "", {"json=false"}, {}},
    {"short with empty value", {"-l="}, "", {"loglevel="}, {}},
    {"group ending in equals", {"-jl=x=y"}, "", {"json=true", "loglevel=x=y"}, {}},
    {"boolean short with empty value",
     {"-j="},
     "invalid argument \"\" for \"-j, --json\" flag: parsing \"\": invalid syntax",
     {},
     {}},
    {"boolean word after is positional", {"--json", "false"}, "", {"json=true"}, {"false"}},
    {"boolean words", {"--insecure=T"}, "", {"insecure=true"}, {}},
    {"last one wins", {"-p", "1", "-p", "2"}, "", {"port=2"}, {}},
    {"hexadecimal", {"-p", "0x1F90"}, "", {"port=8080"}, {}},
    {"lone zero is octal", {"-p", "010"}, "", {"port=8"}, {}},
    {"binary with underscores", {"--port=0b_1_0"}, "", {"port=2"}, {}},
    {"negative", {"--port=-5"}, "", {"port=-5"}, {}},
    {"default value given counts", {"--port=1337"}, "", {"port=1337"}, {}},
    {"double dash ends flags", {"--", "--port", "5"}, "", {}, {"--port", "5"}},
    {"positionals anywhere",
     {"a", "-p", "1", "b", "-", "", "c"},
     "",
     {"port=1"},
     {"a", "b", "-", "", "c"}},
    {"positional help word", {"help"}, "", {}, {"help"}},
    {"completion request is positional", {"__complete", "x"}, "", {}, {"__complete", "x"}},
    {"unknown long", {"--nope"}, "unknown flag: --nope", {}, {}},
    {"unknown long with value", {"--nope=1"}, "unknown flag: --nope", {}, {}},
    {"names are case-sensitive", {"--Port", "5"}, "unknown flag: --Port", {}, {}},
    {"unknown shorthand", {"-x"}, "unknown shorthand flag: 'x' in -x", {}, {}},
    {"unknown shorthand in group", {"-jx"}, "unknown shorthand flag: 'x' in -jx", {}, {}},
    {"unknown multibyte shorthand",
     {"-\xc3\xa9"},
     "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9",
     {},
     {}},
    {"long without value", {"--port"}, "flag needs an argument: --port", {}, {}},
    {"short without value", {"-p"}, "flag needs an argument: 'p' in -p", {}, {}},
    {"group without value", {"-jl"}, "flag needs an argument: 'l' in -jl", {}, {}},
    {"three dashes", {"---port"}, "bad flag syntax: ---port", {}, {}},
    {"dashes and equals", {"--=x"}, "bad flag syntax: --=x", {}, {}},
    {"bad integer",
     {"--port", "abc"},
     "invalid argument \"abc\" for \"-p, --port\" flag: parsing \"abc\": invalid syntax",
     {},
     {}},
    {"integer out of range",
     {"-p=99999999999999999999"},
     "invalid argument \"99999999999999999999\" for \"-p, --port\" flag: parsing "
     "\"99999999999999999999\": value out of range",
     {},
     {}},
    {"integer with spaces",
     {"--port= 1"},
     "invalid argument \" 1\" for \"-p, --port\" flag: parsing \" 1\": invalid syntax",
     {},
     {}},
    {"bad boolean without shorthand",
     {"--insecure=yes"},
     "invalid argument \"yes\" for \"--insecure\" flag: parsing \"yes\": invalid syntax",
     {},
     {}},
    {"bad boolean short",
     {"-j=no"},
     "invalid argument \"no\" for \"-j, --json\" flag: parsing \"no\": invalid syntax",
     {},
     {}},
    {"value escaped in message",
     {"--port=a\"\n"},
     "invalid argument \"a\\\"\\n\" for \"-p, --port\" flag: parsing \"a\\\"\\n\": invalid syntax",
     {},
     {}},
    {"help then unknown flag", {"-h", "--nope"}, "unknown flag: --nope", {}, {}},
    {"first error wins", {"--nope", "-x"}, "unknown flag: --nope", {}, {}},
};

TEST(FlagSet, ParsesArgumentSyntax) {
  for (const ParseRow& row : kParseRows) {
    SCOPED_TRACE(row.name);
    FlagSet f;
    defineAll(f);
    Status st = f.Parse(row.args);
    if (!row.error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), row.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    for (const std::string& s : row.set) {
      std::string name = s.substr(0, s.find('='));
      Flag* flag = f.Lookup(name);
      ASSERT_NE(flag, nullptr) << name;
      EXPECT_TRUE(flag->changed()) << name;
      EXPECT_EQ(flag->ValueText(), s.substr(s.find('=') + 1)) << name;
    }
    EXPECT_EQ(f.args(), row.positional);
  }
}

TEST(FlagSet, UntouchedFlagsKeepDefaultsAndAreNotChanged) {
  FlagSet f;
  defineAll(f);
  ASSERT_TRUE(f.Parse({"--json"}).ok());
  Flag* port = f.Lookup("port");
  EXPECT_FALSE(port->changed());
  EXPECT_EQ(port->int_value(), 1337);
  EXPECT_EQ(port->ValueText(), "1337");
  EXPECT_EQ(port->DefaultText(), "1337");
  EXPECT_EQ(f.Lookup("config")->string_value(), "/etc/vorrel/config.toml");
  EXPECT_TRUE(f.Lookup("json")->bool_value());
}

TEST(FlagSet, UsageLinesAreSortedAndAligned) {
  FlagSet f;
  defineAll(f);
  EXPECT_EQ(f.FlagUsages(),
            "  -a, --address string    Address to listen on for connections (default \"0.0.0.0\")\n"
            "      --ca string         Path to the CA cert (default \"ca.crt\")\n"
            "      --cert string       Path to the server cert (default \"vorrel.crt\")\n"
            "  -c, --config string     config file (default \"/etc/vorrel/config.toml\")\n"
            "  -h, --help              help for vorrel\n"
            "      --insecure          Skip client certificate verification\n"
            "  -j, --json              Output logs in JSON format\n"
            "      --key string        Path to the server key (default \"vorrel.key\")\n"
            "  -l, --loglevel string   Log level (default \"info\")\n"
            "  -p, --port int          Port to listen on for connections (default 1337)\n"
            "  -v, --version           version for vorrel\n");
}

TEST(FlagSet, UsageShowsNoZeroDefaultsAndEscapesStrings) {
  FlagSet f;
  f.AddString("empty", 0, "", "no default");
  f.AddInt("zero", 'z', 0, "no default either");
  f.AddBool("on", 0, true, "shown bare");
  f.AddString("odd", 0, "a\"b\\c\td", "escaped");
  f.AddInt("neg", 0, -3, "negative");
  EXPECT_EQ(f.FlagUsages(),
            "      --empty string   no default\n"
            "      --neg int        negative (default -3)\n"
            "      --odd string     escaped (default \"a\\\"b\\\\c\\td\")\n"
            "      --on             shown bare (default true)\n"
            "  -z, --zero int       no default either\n");
}

}  // namespace
}  // namespace vorrel::cli
