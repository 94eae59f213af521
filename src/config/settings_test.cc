#include "config/settings.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/util/test_util.h"

namespace vorrel::config {
namespace {

// A command-line flag as the store sees it: not given unless the test gives it.
struct FakeFlag {
  std::optional<std::string> given;
};

// A store with the program's eight bindings, an environment of the test's own and a folder for
// configuration files. Nothing reads the test process's environment.
struct Store {
  Store() {
    bind("tls.insecure", FlagBinding::Type::kBool, "false");
    bind("tls.ca", FlagBinding::Type::kString, "ca.crt");
    bind("tls.cert", FlagBinding::Type::kString, "vorrel.crt");
    bind("tls.key", FlagBinding::Type::kString, "vorrel.key");
    bind("logging.loglevel", FlagBinding::Type::kString, "info");
    bind("logging.json", FlagBinding::Type::kBool, "false");
    bind("port", FlagBinding::Type::kInt, "1337");
    bind("address", FlagBinding::Type::kString, "0.0.0.0");
    settings.SetEnvLookupForTest([this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  void bind(const std::string& key, FlagBinding::Type type, std::string default_text) {
    auto flag = std::make_shared<FakeFlag>();
    flags[key] = flag;
    FlagBinding binding;
    binding.type = type;
    binding.changed = [flag] { return flag->given.has_value(); };
    binding.value_text = [flag, default_text] { return flag->given.value_or(default_text); };
    binding.default_text = std::move(default_text);
    binding.name = key;
    settings.BindFlag(key, std::move(binding));
  }

  void give(const std::string& key, std::string value) { flags.at(key)->given = value; }

  // Sets the path to a new file `name` and reads it, as the start-up hook does.
  Status readFile(const std::string& name, const std::string& contents) {
    settings.SetConfigFile(dir.WriteFile(name, contents));
    settings.AutomaticEnv();
    return settings.ReadInConfig();
  }

  testing::TempDir dir;
  std::map<std::string, std::string> env;
  std::map<std::string, std::shared_ptr<FakeFlag>> flags;
  Settings settings;
};

TEST(Settings, PortByLayer) {
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> flag;
    std::optional<std::string> toml;
    int64_t port;
  } rows[] = {
      {"flag default", std::nullopt, std::nullopt, std::nullopt, 1337},
      {"environment", "8080", std::nullopt, std::nullopt, 8080},
      {"given flag equal to its default beats the environment", "8080", "1337", std::nullopt,
       1337},
      {"given flag", std::nullopt, "0x1F90", std::nullopt, 8080},
      {"empty variable counts as absent", "", std::nullopt, std::nullopt, 1337},
      {"empty variable does not hide the file", "", std::nullopt, "port = 9000", 9000},
      {"hexadecimal", "0x1F90", std::nullopt, std::nullopt, 8080},
      {"lone zero is octal", "010", std::nullopt, std::nullopt, 8},
      {"not a number", "eighty", std::nullopt, std::nullopt, 0},
      {"surrounding spaces do not read", " 8080", std::nullopt, std::nullopt, 0},
      {"file", std::nullopt, std::nullopt, "port = 9000", 9000},
      {"file key in upper case", std::nullopt, std::nullopt, "PORT = 9000", 9000},
      {"environment beats the file", "8080", std::nullopt, "port = 9000", 8080},
      {"flag beats the file", std::nullopt, "1", "port = 9000", 1},
      {"file float truncates", std::nullopt, std::nullopt, "port = 8080.9", 8080},
      {"file text reads with automatic base", std::nullopt, std::nullopt, "port = \"0o17\"", 15},
      {"file boolean", std::nullopt, std::nullopt, "port = true", 1},
      {"file table", std::nullopt, std::nullopt, "[port]\nx = 1", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store fresh;  // a clean store per row
    if (row.env) fresh.env["PORT"] = *row.env;
    if (row.flag) fresh.give("port", *row.flag);
    if (row.toml) {
      ASSERT_TRUE(fresh.readFile("c.toml", *row.toml).ok());
    } else {
      fresh.settings.AutomaticEnv();
    }
    EXPECT_EQ(fresh.settings.GetInt("port"), row.port);
  }
}

TEST(Settings, NamedVariableAndSourceOfEachLayer) {
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> flag;
    bool file;
    Source::Layer layer;
    std::string source_name;
    int64_t port;
  } rows[] = {
      {"default", std::nullopt, std::nullopt, false, Source::Layer::kDefault, "port", 1337},
      {"file", std::nullopt, std::nullopt, true, Source::Layer::kFile, "", 9000},
      {"named variable beats the file", "8080", std::nullopt, true, Source::Layer::kEnv,
       "AGENT_PORT", 8080},
      {"empty named variable counts as absent", "", std::nullopt, true, Source::Layer::kFile, "",
       9000},
      {"flag beats the named variable", "8080", "1", true, Source::Layer::kFlag, "port", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store fresh;
    fresh.settings.BindEnv("PORT", "AGENT_PORT");
    // The automatic name is not consulted: AutomaticEnv stays off.
    fresh.env["PORT"] = "7";
    if (row.env) fresh.env["AGENT_PORT"] = *row.env;
    if (row.flag) fresh.give("port", *row.flag);
    std::string path;
    if (row.file) {
      path = fresh.dir.WriteFile("c.toml", "port = 9000\n");
      fresh.settings.SetConfigFile(path);
      ASSERT_TRUE(fresh.settings.ReadInConfig().ok());
    }
    EXPECT_EQ(fresh.settings.GetInt("port"), row.port);
    const Source source = fresh.settings.SourceOf("port");
    EXPECT_EQ(source.layer, row.layer);
    EXPECT_EQ(source.name, row.file && row.layer == Source::Layer::kFile ? path
                                                                        : row.source_name);
  }
  Store none;
  EXPECT_EQ(none.settings.SourceOf("unbound").layer, Source::Layer::kNone);
}

TEST(Settings, UnknownFileKeysNameTheFileAndLine) {
  Store s;
  std::string path = s.dir.WriteFile("c.toml", "port = 1\n\n# comment\nprot = 2\n");
  s.settings.SetConfigFile(path);
  ASSERT_TRUE(s.settings.ReadInConfig().ok());
  EXPECT_TRUE(s.settings.CheckKnownKeys({"port", "prot"}).ok());
  Status st = s.settings.CheckKnownKeys({"port"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), path + ":4: unknown key \"prot\"");
  // A format without lines names the file alone.
  s.settings.SetConfigFile(s.dir.WriteFile("c.json", "{\"port\": 1, \"prot\": 2}"));
  ASSERT_TRUE(s.settings.ReadInConfig().ok());
  st = s.settings.CheckKnownKeys({"port"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), s.dir.Path("c.json") + ": unknown key \"prot\"");
}

TEST(Settings, EnvironmentIsOffUntilSwitchedOn) {
  Store s;
  s.env["PORT"] = "8080";
  s.env["TLS"] = "off";
  EXPECT_EQ(s.settings.GetInt("port"), 1337);
  EXPECT_EQ(s.settings.GetString("tls.ca"), "ca.crt");
  s.settings.AutomaticEnv();
  EXPECT_EQ(s.settings.GetInt("port"), 8080);
  EXPECT_EQ(s.settings.GetString("tls.ca"), "");
}

TEST(Settings, BooleanWordsFromTheEnvironment) {
  Store s;
  s.settings.AutomaticEnv();
  const struct {
    const char* text;
    bool value;
  } rows[] = {
      {"yes", false}, {"T", true}, {"t", true},  {"TRUE", true}, {"True", true},
      {"1", true},    {"on", false}, {"tRUE", false}, {"true ", false}, {"0", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    s.env["TLS.INSECURE"] = row.text;
    EXPECT_EQ(s.settings.GetBool("tls.insecure"), row.value);
  }
}

TEST(Settings, LeadingPartVariableHidesItsKeys) {
  Store s;
  ASSERT_TRUE(s.readFile("c.toml",
                       "port = 9000\n[tls]\ninsecure = true\nca = \"f.ca\"\ncert = \"f.crt\"\n"
                       "key = \"f.key\"\n[logging]\nloglevel = \"debug\"\n")
                  .ok());
  s.env["TLS"] = "x";
  EXPECT_EQ(s.settings.GetString("tls.ca"), "");
  EXPECT_EQ(s.settings.GetString("tls.cert"), "");
  EXPECT_EQ(s.settings.GetString("tls.key"), "");
  EXPECT_FALSE(s.settings.GetBool("tls.insecure"));
  EXPECT_EQ(s.settings.GetInt("port"), 9000);
  EXPECT_EQ(s.settings.GetString("logging.loglevel"), "debug");

  // The key's own variable and a given flag still apply.
  s.env["TLS.CA"] = "env.ca";
  s.give("tls.cert", "flag.crt");
  EXPECT_EQ(s.settings.GetString("tls.ca"), "env.ca");
  EXPECT_EQ(s.settings.GetString("tls.cert"), "flag.crt");
  EXPECT_EQ(s.settings.GetString("tls.key"), "");

  // An empty leading-part variable hides nothing.
  s.env["TLS"] = "";
  EXPECT_EQ(s.settings.GetString("tls.key"), "f.key");
}

TEST(Settings, LoggingVariableHidesTheLevel) {
  Store s;
  s.settings.AutomaticEnv();
  s.env["LOGGING"] = "1";
  EXPECT_EQ(s.settings.GetString("logging.loglevel"), "");  // not even the default "info"
  EXPECT_FALSE(s.settings.GetBool("logging.json"));
  s.env["LOGGING.LOGLEVEL"] = "warn";
  EXPECT_EQ(s.settings.GetString("logging.loglevel"), "warn");
  s.give("logging.loglevel", "error");
  EXPECT_EQ(s.settings.GetString("logging.loglevel"), "error");
}

TEST(Settings, KeysAreCaseInsensitive) {
  Store s;
  s.settings.AutomaticEnv();
  s.env["TLS.CA"] = "env.ca";
  EXPECT_EQ(s.settings.GetString("TLS.CA"), "env.ca");
  EXPECT_EQ(s.settings.GetString("Tls.Ca"), "env.ca");
  EXPECT_EQ(s.settings.GetString("tls.ca"), "env.ca");
  s.env.clear();
  s.env["tls.ca"] = "lower";  // the variable's name is upper case only
  EXPECT_EQ(s.settings.GetString("tls.ca"), "ca.crt");
}

TEST(Settings, FileNamesByLeadingParts) {
  const struct {
    const char* name;
    const char* file;
    const char* contents;
    std::string ca;
    std::string cert;
  } rows[] = {
      {"table", "c.toml", "[tls]\nca = \"t.ca\"", "t.ca", "vorrel.crt"},
      {"quoted dotted name", "c.toml", "\"tls.ca\" = \"q.ca\"", "q.ca", "vorrel.crt"},
      {"whole name before table", "c.toml", "\"tls.ca\" = \"q.ca\"\n[tls]\nca = \"t.ca\"",
       "q.ca", "vorrel.crt"},
      {"table when the dotted name has another key", "c.toml",
       "\"tls.cert\" = \"q.crt\"\n[tls]\nca = \"t.ca\"", "t.ca", "q.crt"},
      {"upper-case table", "c.toml", "[TLS]\nCA = \"u.ca\"", "u.ca", "vorrel.crt"},
      {"plain value under tls hides all tls keys", "c.toml", "tls = \"off\"", "", ""},
      {"list under tls hides too", "c.toml", "tls = [1, 2]", "", ""},
      {"empty table hides nothing", "c.toml", "[tls]", "ca.crt", "vorrel.crt"},
      {"table under the whole name reads empty", "c.toml", "[tls.ca]\nx = 1", "", "vorrel.crt"},
      {"JSON dotted name", "c.json", R"({"tls.ca": "j.ca"})", "j.ca", "vorrel.crt"},
      {"YAML plain value", "c.yaml", "tls: off\n", "", ""},
      {"INI section", "c.ini", "[tls]\nca = i.ca\n", "i.ca", "vorrel.crt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store fresh;
    ASSERT_TRUE(fresh.readFile(row.file, row.contents).ok());
    EXPECT_EQ(fresh.settings.GetString("tls.ca"), row.ca);
    EXPECT_EQ(fresh.settings.GetString("tls.cert"), row.cert);
  }
}

TEST(Settings, PlainTlsValueInTheFileLeavesTlsKeysWithoutValue) {
  Store s;
  ASSERT_TRUE(s.readFile("c.toml", "port = 9000\ntls = \"off\"\n").ok());
  EXPECT_EQ(s.settings.GetString("tls.ca"), "");
  EXPECT_EQ(s.settings.GetString("tls.cert"), "");
  EXPECT_EQ(s.settings.GetString("tls.key"), "");
  EXPECT_FALSE(s.settings.GetBool("tls.insecure"));
  EXPECT_EQ(s.settings.GetString("tls"), "off");
  EXPECT_EQ(s.settings.GetInt("port"), 9000);
  s.give("tls.key", "k");
  EXPECT_EQ(s.settings.GetString("tls.key"), "k");
}

TEST(Settings, IntegerOneAsBooleanDependsOnTheFormat) {
  const struct {
    const char* file;
    const char* contents;
    bool insecure;
  } rows[] = {
      {"c.toml", "[tls]\ninsecure = 1\n", false},
      {"c.yaml", "tls:\n  insecure: 1\n", true},
      {"c.yml", "tls:\n  insecure: 0\n", false},
      {"c.json", R"({"tls": {"insecure": 1}})", false},  // a float
      {"c.hcl", "tls {\n  insecure = 1\n}\n", true},
      {"c.toml", "[tls]\ninsecure = \"1\"\n", true},  // text
      {"c.toml", "[tls]\ninsecure = true\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + ": " + row.contents);
    Store fresh;
    ASSERT_TRUE(fresh.readFile(row.file, row.contents).ok());
    EXPECT_EQ(fresh.settings.GetBool("tls.insecure"), row.insecure);
  }
}

TEST(Settings, IntegerFlagReadsTrueWhenNotZero) {
  Store s;
  EXPECT_TRUE(s.settings.GetBool("port"));
  EXPECT_EQ(s.settings.GetString("port"), "1337");
  s.give("port", "0");
  EXPECT_FALSE(s.settings.GetBool("port"));
  s.give("tls.insecure", "true");
  EXPECT_TRUE(s.settings.GetBool("tls.insecure"));
  EXPECT_EQ(s.settings.GetString("tls.insecure"), "true");
  EXPECT_EQ(s.settings.GetInt("tls.insecure"), 1);
}

TEST(Settings, ValuesOfOtherKindsFromAFile) {
  Store s;
  ASSERT_TRUE(s.readFile("c.toml",
                       "address = 1e21\nport = -2.5\n[tls]\nca = 1979-05-27T07:32:00Z\n"
                       "cert = [\"a\"]\nkey = 12\n")
                  .ok());
  EXPECT_EQ(s.settings.GetString("address"), "1000000000000000000000");
  EXPECT_EQ(s.settings.GetInt("port"), -2);
  EXPECT_EQ(s.settings.GetString("port"), "-2.5");
  EXPECT_EQ(s.settings.GetString("tls.ca"), "1979-05-27T07:32:00Z");
  EXPECT_FALSE(s.settings.GetBool("tls.ca"));
  EXPECT_EQ(s.settings.GetInt("tls.ca"), 0);
  EXPECT_EQ(s.settings.GetString("tls.cert"), "");
  EXPECT_EQ(s.settings.GetString("tls.key"), "12");
  EXPECT_EQ(s.settings.GetString("tls"), "");
}

TEST(Settings, UnboundKeys) {
  Store s;
  ASSERT_TRUE(s.readFile("c.toml", "extra = \"x\"\n").ok());
  EXPECT_EQ(s.settings.GetString("extra"), "x");
  EXPECT_EQ(s.settings.GetString("nothing"), "");
  EXPECT_FALSE(s.settings.GetBool("nothing"));
  EXPECT_EQ(s.settings.GetInt("nothing"), 0);
  s.env["NOTHING"] = "7";
  EXPECT_EQ(s.settings.GetInt("nothing"), 7);
}

TEST(Settings, ConfigFilePath) {
  Store s;
  EXPECT_EQ(s.settings.ConfigFileUsed(), "");
  EXPECT_FALSE(s.settings.ReadInConfig().ok());  // no path, nowhere to search
  s.settings.SetConfigFile("");
  EXPECT_EQ(s.settings.ConfigFileUsed(), "");
  s.settings.SetConfigFile("/x/config.toml");
  s.settings.SetConfigFile("");  // leaves the path as it was
  EXPECT_EQ(s.settings.ConfigFileUsed(), "/x/config.toml");
}

TEST(Settings, FailedReadsUseNothingOfTheFile) {
  const struct {
    const char* name;
    const char* file;
    const char* contents;
  } rows[] = {
      {"unsupported extension", "settings.conf", "port = 9000\n"},
      {"extension in upper case", "Config.TOML", "port = 9000\n"},
      {"no extension", "config", "port = 9000\n"},
      {"TOML syntax error in the last line", "c.toml", "port = 9000\naddress = \"x\"\n[tls\n"},
      {"JSON syntax error at the end", "c.json", "{\"port\": 9000, \"address\": \"x\"\n"},
      {"YAML error at the end", "c.yaml", "port: 9000\naddress: x\ntls: [\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Store fresh;
    std::string path = fresh.dir.WriteFile(row.file, row.contents);
    fresh.settings.SetConfigFile(path);
    fresh.settings.AutomaticEnv();
    EXPECT_FALSE(fresh.settings.ReadInConfig().ok());
    EXPECT_EQ(fresh.settings.ConfigFileUsed(), path);
    EXPECT_EQ(fresh.settings.GetInt("port"), 1337);
    EXPECT_EQ(fresh.settings.GetString("address"), "0.0.0.0");
  }
}

TEST(Settings, FailedReadKeepsEarlierContents) {
  Store s;
  ASSERT_TRUE(s.readFile("good.toml", "port = 9000\n").ok());
  EXPECT_FALSE(s.readFile("bad.toml", "port = 1\naddress = \"x\"\n[tls\n").ok());
  EXPECT_EQ(s.settings.GetInt("port"), 9000);
  EXPECT_EQ(s.settings.GetString("address"), "0.0.0.0");
  s.settings.SetConfigFile(s.dir.Path("gone.toml"));
  EXPECT_FALSE(s.settings.ReadInConfig().ok());
  EXPECT_EQ(s.settings.GetInt("port"), 9000);
}

TEST(Settings, IniKeyBeforeAnySectionHasNoEffect) {
  Store s;
  ASSERT_TRUE(s.readFile("c.ini", "port = 9000\n[tls]\nca = i.ca\n").ok());
  EXPECT_EQ(s.settings.GetInt("port"), 1337);
  EXPECT_EQ(s.settings.GetString("default.port"), "9000");
  EXPECT_EQ(s.settings.GetString("tls.ca"), "i.ca");
}

TEST(Settings, SameSettingsInEveryFormat) {
  const struct {
    const char* file;
    const char* contents;
  } rows[] = {
      {"c.toml",
       "port = 9000\naddress = \"::1\"\n[tls]\nca = \"a\"\n[logging]\nloglevel = \"debug\"\n"},
      {"c.json",
       R"({"port": 9000, "address": "::1", "tls": {"ca": "a"}, "logging": {"loglevel": "debug"}})"},
      {"c.yaml", "port: 9000\naddress: \"::1\"\ntls:\n  ca: a\nlogging:\n  loglevel: debug\n"},
      {"c.ini", "[DEFAULT]\n[tls]\nca = a\n[logging]\nloglevel = debug\n"},
      {"c.properties", "port=9000\naddress=::1\ntls.ca=a\nlogging.loglevel=debug\n"},
      {"c.env", "PORT=9000\nADDRESS=::1\nTLS.CA=a\nLOGGING.LOGLEVEL=debug\n"},
      {"c.hcl",
       "port = 9000\naddress = \"::1\"\ntls {\n  ca = \"a\"\n}\nlogging {\n  loglevel = "
       "\"debug\"\n}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Store fresh;
    ASSERT_TRUE(fresh.readFile(row.file, row.contents).ok());
    EXPECT_EQ(fresh.settings.GetString("tls.ca"), "a");
    EXPECT_EQ(fresh.settings.GetString("logging.loglevel"), "debug");
    if (std::string(row.file) != "c.ini") {
      EXPECT_EQ(fresh.settings.GetInt("port"), 9000);
      EXPECT_EQ(fresh.settings.GetString("address"), "::1");
    }
  }
}

TEST(Settings, ReferencesInFilesExpandFromTheStoresEnvironment) {
  Store s;
  s.env["HOME_DIR"] = "/srv";
  ASSERT_TRUE(s.readFile("c.env", "TLS.CA=${HOME_DIR}/ca.crt\n").ok());
  EXPECT_EQ(s.settings.GetString("tls.ca"), "/srv/ca.crt");
}

TEST(Settings, ReadOnlyAfterFillingFromAnyThread) {
  Store s;
  s.env["TLS.CA"] = "env.ca";
  ASSERT_TRUE(s.readFile("c.toml", "port = 9000\n[tls]\ninsecure = true\n").ok());
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&s] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(s.settings.GetInt("port"), 9000);
        EXPECT_EQ(s.settings.GetString("tls.ca"), "env.ca");
        EXPECT_TRUE(s.settings.GetBool("tls.insecure"));
      }
    });
  }
  for (std::thread& t : readers) t.join();
}

}  // namespace
}  // namespace vorrel::config
