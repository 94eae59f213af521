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

// A verb's flag set as vorrelctl defines one: repeatable targets, value names in help.
void defineVerb(FlagSet& f) {
  f.AddString("host", 'H', "", "target").SetValueName("HOST");
  f.AddString("parallel", 'p', "", "parallel").SetValueName("N");
  f.AddBool("json", 0, false, "json");
  f.AddBool("fold", 'b', false, "fold");
}

TEST(FlagSet, RepeatedFlagsKeepEveryValueInOrder) {
  FlagSet f;
  defineVerb(f);
  ASSERT_TRUE(f.Parse({"-H", "a", "--host", "b", "--host=c", "-Hd"}).ok());
  EXPECT_EQ(f.Get("host").values(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(f.Get("host").string_value(), "d");
}

TEST(FlagSet, StopsAtFirstPositionalWhenAsked) {
  FlagSet f;
  defineVerb(f);
  f.StopAtFirstPositional();
  ASSERT_TRUE(f.Parse({"-H", "x", "ls", "-l", "--json", "-p", "3"}).ok());
  EXPECT_EQ(f.args(), (std::vector<std::string>{"ls", "-l", "--json", "-p", "3"}));
  EXPECT_FALSE(f.Changed("json"));
  EXPECT_FALSE(f.Changed("parallel"));
}

TEST(FlagSet, MixesFlagsAndPositionalsOtherwise) {
  FlagSet f;
  defineVerb(f);
  ASSERT_TRUE(f.Parse({"status", "-bp8", "nginx", "--json"}).ok());
  EXPECT_EQ(f.args(), (std::vector<std::string>{"status", "nginx"}));
  EXPECT_TRUE(f.Get("fold").bool_value());
  EXPECT_TRUE(f.Get("json").bool_value());
  EXPECT_EQ(f.Get("parallel").string_value(), "8");
}

TEST(FlagSet, ListFlagTakesWordsUpToTheNextFlag) {
  FlagSet f;
  f.AddString("san", 0, "", "names").SetTakesList();
  f.AddBool("json", 0, false, "json");
  ASSERT_TRUE(f.Parse({"dir", "--san", "a", "b", "--json", "name", "--san=c", "d", "--", "e"}).ok());
  EXPECT_EQ(f.Get("san").values(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(f.args(), (std::vector<std::string>{"dir", "name", "e"}));
}

TEST(FlagSet, FailureNamesKindAndFlagAsWritten) {
  struct Row {
    std::vector<std::string> args;
    FlagFailure::Kind kind;
    std::string flag;
  };
  const Row rows[] = {
      {{"--days=3"}, FlagFailure::Kind::kUnknown, "--days"},
      {{"-bx"}, FlagFailure::Kind::kUnknown, "-bx"},
      {{"--host"}, FlagFailure::Kind::kNeedsArgument, "--host"},
      {{"-H"}, FlagFailure::Kind::kNeedsArgument, "-H"},
      {{"--json=maybe"}, FlagFailure::Kind::kBadValue, "--json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    FlagSet f;
    defineVerb(f);
    ASSERT_FALSE(f.Parse(row.args).ok());
    EXPECT_EQ(f.failure().kind, row.kind);
    EXPECT_EQ(f.failure().flag, row.flag);
  }
}

TEST(FlagSet, UsageAsDefinedKeepsOrderAndValueNamesWithoutDefaults) {
  FlagSet f;
  f.AddString("zone", 'z', "eu", "where").SetValueName("NAME");
  f.AddBool("all", 0, false, "every one");
  EXPECT_EQ(f.FlagUsages(FlagSet::HelpLayout::kAsDefined),
            "  -z, --zone NAME   where\n"
            "      --all         every one\n");
}

}  // namespace
}  // namespace vorrel::cli
