// The daemon's command line as an operator meets it: the built binary runs as a child process
// and its exact output bytes and exit status are checked. Runs that get past the command line
// use a fresh folder without certificate files as working directory, so the run step fails
// at once and the process ends by itself.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/util/test_util.h"

namespace vorrel::testing {
namespace {

const char kHelp[] =
    "Control your compute fleet at scale\n"
    "\n"
    "Usage:\n"
    "  vorrel [flags]\n"
    "\n"
    "Flags:\n"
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
    "  -v, --version           version for vorrel\n";

const char kVersion[] = "vorrel version , commit: , date: \n";

// The date and time that start every line of the initial output.
const char kInitialPrefix[] = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

const char kJsonTimestamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))";

std::string regexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string pad25(std::string s) {
  if (s.size() < 25) s.append(25 - s.size(), ' ');
  return s;
}

class CliTest : public ::testing::Test {
 protected:
  // Runs the daemon with `args`, in the temporary folder, with none of the settings
  // variables of the test runner's environment and with `env` added.
  RunResult Vorrel(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunOptions o;
    o.argv = {VorrelBinary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> e =
        EnvironWithout({"PORT", "ADDRESS", "TLS", "TLS.INSECURE", "TLS.CA", "TLS.CERT", "TLS.KEY",
                        "LOGGING", "LOGGING.LOGLEVEL", "LOGGING.JSON", "TZ"});
    e.insert(e.end(), env.begin(), env.end());
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& v) { return v.starts_with("TZ="); })) {
      e.push_back("TZ=UTC");
    }
    o.env = e;
    o.cwd = dir_.path();
    o.timeout = Duration(20000);
    Result<RunResult> r = RunProgram(o);
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->timed_out);
    return r.ok() ? *r : RunResult{};
  }

  // A --config argument naming a file that does not exist.
  std::string MissingConfig() const { return "--config=" + dir_.Path("missing.toml"); }
  std::string MissingConfigPath() const { return dir_.Path("missing.toml"); }

  static void ExpectExit(const RunResult& r, int code) {
    EXPECT_TRUE(r.status.exited) << "signal " << r.status.signal;
    EXPECT_EQ(r.status.code, code);
  }

  // The text output's warning about an unreadable configuration file.
  static std::string TextWarning(std::string_view path) {
    return "\x1b[33m  WARN\x1b[0m[0000] Couldn't read config at \"" + std::string(path) +
           "\", starting with default settings\n";
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        lines.push_back(text.substr(pos) + "<no newline>");
        break;
      }
      lines.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return lines;
  }

  // The run step fails in the empty folder; its error is one error line of the output.
  static const std::regex& TextErrorLine() {
    static const std::regex re("\x1b\\[31m ERROR\x1b\\[0m\\[\\d{4}\\] .+");
    return re;
  }
  static std::regex JsonLine(std::string_view level, std::string_view message_regex) {
    return std::regex(R"(\{"fields":\{\},"level":")" + std::string(level) + R"(","timestamp":")" +
                      kJsonTimestamp + R"(","message":)" + std::string(message_regex) + R"(\})");
  }

  TempDir dir_;
};

TEST_F(CliTest, HelpIsPrintedByteForByte) {
  const std::vector<std::vector<std::string>> cases = {{"--help"},
                                                       {"-h"},
                                                       {"-hv"},
                                                       {"-vh"},
                                                       {"-h", "-v"},
                                                       {"-v", "-h"},
                                                       {"--version", "--help"},
                                                       {"-jh"},
                                                       {"--help=true", "a"},
                                                       {"pos", "-h", "--port=x9"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // No configuration file is read and nothing is logged, even though the file is missing.
    std::vector<std::string> a = args;
    a.push_back(MissingConfig());
    RunResult r = Vorrel(a);
    if (args.back() == "--port=x9") {
      // A value error is still an argument error: parsing fails before help.
      EXPECT_EQ(r.out, "");
      continue;
    }
    ExpectExit(r, 0);
    EXPECT_EQ(r.out, kHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, VersionLineHasEmptyBuildStrings) {
  for (const char* flag : {"--version", "-v", "--version=1", "-jv"}) {
    SCOPED_TRACE(flag);
    RunResult r = Vorrel({flag, MissingConfig()});
    ExpectExit(r, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, HelpAndVersionSetToFalseAreNotRequests) {
  RunResult r = Vorrel({"--help=false", "--version=F", MissingConfig()});
  ExpectExit(r, 0);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0] + "\n", TextWarning(MissingConfigPath()));
}

TEST_F(CliTest, ArgumentErrorsAreOneInitialLineAndStatusZero) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"--Port", "5"}, "unknown flag: --Port"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-jx"}, "unknown shorthand flag: 'x' in -jx"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-jl"}, "flag needs an argument: 'l' in -jl"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"--port", "abc"},
       "invalid argument \"abc\" for \"-p, --port\" flag: parsing \"abc\": invalid syntax"},
      {{"-p", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-p, --port\" flag: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"--insecure=yes"},
       "invalid argument \"yes\" for \"--insecure\" flag: parsing \"yes\": invalid syntax"},
      {{"-j=no"},
       "invalid argument \"no\" for \"-j, --json\" flag: parsing \"no\": invalid syntax"},
      // Help is considered only after parsing succeeds.
      {{"-h", "--nope"}, "unknown flag: --nope"},
      // The hook has not run: --json does not change the form of the line.
      {{"--json", "--nope"}, "unknown flag: --nope"},
      {{"-l", "verbose", "--nope"}, "unknown flag: --nope"},
      {{"p", "--", "x", "--nope=", "-q"}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
    std::vector<std::string> args = {MissingConfig()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = Vorrel(args);
    ExpectExit(r, 0);
    if (row.message.empty()) {
      // Everything after "--" is positional, so this run reaches the hook.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(Lines(r.out).at(0) + "\n", TextWarning(MissingConfigPath()));
      continue;
    }
    EXPECT_EQ(r.out, "");
    std::regex want(std::string(kInitialPrefix) + "error " + regexEscape(pad25(row.message)) +
                    "\n");
    EXPECT_TRUE(std::regex_match(r.err, want)) << r.err;
  }
}

TEST_F(CliTest, ShortErrorMessageIsPaddedTo25) {
  RunResult r = Vorrel({"-x"});
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err.substr(20), "error unknown shorthand flag: 'x' in -x\n");
  r = Vorrel({"--a"});
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err.substr(20), "error unknown flag: --a        \n");
  EXPECT_TRUE(std::regex_match(r.err.substr(0, 20), std::regex(kInitialPrefix)));
}

TEST_F(CliTest, MissingConfigIsOneWarningThenTheRun) {
  RunResult r = Vorrel({MissingConfig()});
  ExpectExit(r, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0] + "\n", TextWarning(MissingConfigPath()));
  EXPECT_TRUE(std::regex_match(lines[1], TextErrorLine())) << lines[1];
}

TEST_F(CliTest, WarningNamesThePathInUse) {
  struct Row {
    std::vector<std::string> args;
    std::string path;
  };
  std::string conf = dir_.WriteFile("settings.conf", "port = 1\n");
  std::string upper = dir_.WriteFile("Config.TOML", "port = 1\n");
  std::string bad = dir_.WriteFile("bad.toml", "port = 1\naddress = \n");
  const Row rows[] = {
      {{"--config", conf}, conf}, {{"-c", upper}, upper}, {{"-c" + bad}, bad},
      {{"--config="}, ""},        {{"--config", ""}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    RunResult r = Vorrel(row.args);
    ExpectExit(r, 0);
    EXPECT_EQ(Lines(r.out).at(0) + "\n", TextWarning(row.path));
  }
}

TEST_F(CliTest, DefaultConfigPathIsUnderEtc) {
  struct stat st;
  if (::stat("/etc/vorrel/config.toml", &st) == 0) GTEST_SKIP() << "a real config exists here";
  RunResult r = Vorrel({});
  ExpectExit(r, 0);
  EXPECT_EQ(Lines(r.out).at(0) + "\n", TextWarning("/etc/vorrel/config.toml"));
}

TEST_F(CliTest, PositionalArgumentsAreIgnored) {
  RunResult plain = Vorrel({MissingConfig()});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"a", "b", "c"}, {"__complete", "x"}, {"-", ""}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> a = args;
    a.push_back(MissingConfig());
    RunResult r = Vorrel(a);
    ExpectExit(r, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Lines(r.out).size(), 2u);
    EXPECT_EQ(Lines(r.out).at(0), Lines(plain.out).at(0));
    EXPECT_TRUE(std::regex_match(Lines(r.out).at(1), TextErrorLine()));
  }
}

TEST_F(CliTest, JsonOutputIsChosenByFlagOrEnvironment) {
  std::string warning_message = "\"Couldn't read config at \\\"" + MissingConfigPath() +
                                "\\\", starting with default settings\"";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool json;
  };
  const Row rows[] = {
      {"flag", {"--json"}, {}, true},
      {"shorthand", {"-j"}, {}, true},
      {"word after the flag is positional", {"--json", "false"}, {}, true},
      {"explicit false", {"--json=false"}, {}, false},
      {"environment", {}, {"LOGGING.JSON=true"}, true},
      {"environment T", {}, {"LOGGING.JSON=T"}, true},
      {"environment yes is false", {}, {"LOGGING.JSON=yes"}, false},
      {"flag wins over environment", {"--json=false"}, {"LOGGING.JSON=1"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.push_back(MissingConfig());
    RunResult r = Vorrel(args, row.env);
    ExpectExit(r, 0);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    if (row.json) {
      EXPECT_TRUE(std::regex_match(lines[0], JsonLine("warn", regexEscape(warning_message))))
          << lines[0];
      EXPECT_TRUE(std::regex_match(lines[1], JsonLine("error", "\"[^\"]+\""))) << lines[1];
    } else {
      EXPECT_EQ(lines[0] + "\n", TextWarning(MissingConfigPath()));
      EXPECT_TRUE(std::regex_match(lines[1], TextErrorLine())) << lines[1];
    }
  }
}

TEST_F(CliTest, JsonTimestampCarriesTheLocalOffset) {
  struct Row {
    const char* tz;
    const char* suffix;
  };
  const Row rows[] = {{"TZ=UTC", "Z"}, {"TZ=<+0200>-2", "+02:00"}, {"TZ=<-0930>9:30", "-09:30"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    RunResult r = Vorrel({"-j", MissingConfig()}, {row.tz});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("timestamp":"([^"]+)")re")));
    std::string ts = m[1];
    EXPECT_EQ(ts.substr(ts.size() - std::string(row.suffix).size()), row.suffix) << ts;
  }
}

TEST_F(CliTest, JsonEscapesHtmlCharacters) {
  RunResult r = Vorrel({"-j", "--config", dir_.Path("<a&b>.toml")});
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  std::string want = "\"Couldn't read config at \\\"" + dir_.path() +
                     "/\\u003ca\\u0026b\\u003e.toml\\\", starting with default settings\"";
  EXPECT_TRUE(std::regex_match(lines[0], JsonLine("warn", regexEscape(want)))) << lines[0];
}

TEST_F(CliTest, InvalidLevelIsFatalWithStatusOne) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string shown;  // the second part of the fatal message
  };
  const Row rows[] = {
      {"unknown name", {"--loglevel", "verbose"}, {}, "\"verbose\""},
      {"surrounding space", {"-l", " info"}, {}, "\" info\""},
      {"environment", {}, {"LOGGING.LOGLEVEL=loud"}, "\"loud\""},
      {"shadowed by LOGGING", {}, {"LOGGING=x"}, "\"\""},
      {"empty flag", {"-l="}, {}, "\"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.push_back(MissingConfig());
    RunResult r = Vorrel(args, row.env);
    ExpectExit(r, 1);
    EXPECT_EQ(r.err, "");
    // The warning is written first: the level is set only after the file is read.
    EXPECT_EQ(r.out, TextWarning(MissingConfigPath()) +
                         "\x1b[31m FATAL\x1b[0m[0000] couldn't parse log level: invalid level (" +
                         row.shown + ")\n");
  }
}

TEST_F(CliTest, InvalidLevelInJson) {
  RunResult r = Vorrel({"-jl", "verbose", MissingConfig()});
  ExpectExit(r, 1);
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(
      lines[1],
      JsonLine("fatal",
               regexEscape("\"couldn't parse log level: invalid level (\\\"verbose\\\")\""))))
      << lines[1];
}

TEST_F(CliTest, LevelControlsTheRunStepsErrorLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool error_line;
  };
  const Row rows[] = {
      {"info", {}, {}, true},
      {"upper case WARNING", {"-l", "WARNING"}, {}, true},
      {"mixed case Info", {"--loglevel=Info"}, {}, true},
      {"debug", {"-ldebug"}, {}, true},
      {"error", {"-l", "error"}, {}, true},
      {"fatal hides the error", {"--loglevel", "fatal"}, {}, false},
      {"fatal from environment", {}, {"LOGGING.LOGLEVEL=FATAL"}, false},
      {"flag wins over LOGGING", {"-l", "fatal"}, {"LOGGING=x"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.push_back(MissingConfig());
    RunResult r = Vorrel(args, row.env);
    ExpectExit(r, 0);
    std::vector<std::string> lines = Lines(r.out);
    // The warning is logged before the level is set, so every level shows it.
    ASSERT_EQ(lines.size(), row.error_line ? 2u : 1u) << r.out;
    EXPECT_EQ(lines[0] + "\n", TextWarning(MissingConfigPath()));
    if (row.error_line) {
      EXPECT_TRUE(std::regex_match(lines[1], TextErrorLine())) << lines[1];
    }
  }
}

}  // namespace
}  // namespace vorrel::testing
