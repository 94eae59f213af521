#include "ctl/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tests/util/test_util.h"

namespace vorrel::ctl {
namespace {

config::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::unique_ptr<cli::FlagSet> parsed(const std::vector<std::string>& argv) {
  auto flags = std::make_unique<cli::FlagSet>();
  AddSettingsFlags(*flags);
  EXPECT_TRUE(flags->Parse(argv).ok());
  return flags;
}

TEST(ParseDuration, ReadsUnitsAndRefusesTheRest) {
  struct Row {
    const char* text;
    int64_t ms;  // -1: refused
  };
  const Row rows[] = {
      {"5", 5000}, {"5s", 5000}, {"500ms", 500}, {"1.5s", 1500}, {"2m", 120000},
      {"1h", 3600000}, {"0", 0}, {"0.25", 250}, {"", -1}, {"s", -1}, {"-1s", -1},
      {"5x", -1}, {"1.2.3s", -1}, {".", -1}, {"5 s", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto d = ParseDuration(row.text);
    if (row.ms < 0) {
      EXPECT_FALSE(d.ok());
    } else {
      ASSERT_TRUE(d.ok()) << d.error().text();
      EXPECT_EQ(d->count(), row.ms);
    }
  }
}

TEST(ResolveSettings, DefaultsLiveUnderTheConfigHome) {
  testing::TempDir home;
  auto s = ResolveSettings(*parsed({}), envOf({{"XDG_CONFIG_HOME", home.path()}}));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->ca_file, home.path() + "/vorrel/tls/ca.crt");
  EXPECT_EQ(s->cert_file, home.path() + "/vorrel/tls/client.crt");
  EXPECT_EQ(s->key_file, home.path() + "/vorrel/tls/client.key");
  EXPECT_EQ(s->port, 1337);
  EXPECT_EQ(s->parallel, 64);
  EXPECT_EQ(s->timeout.count(), 60000);
  EXPECT_EQ(s->connect_timeout.count(), 5000);
  EXPECT_TRUE(s->config_file.empty());
}

TEST(ResolveSettings, FlagBeatsEnvironmentBeatsFileBeatsDefault) {
  testing::TempDir home;
  std::filesystem::create_directories(home.Path("vorrel"));
  std::string file = home.WriteFile("vorrel/vorrelctl.toml",
                                "ca = \"file-ca\"\ncert = \"file-cert\"\nkey = \"file-key\"\n"
                                "port = 2000\ninventory = \"file-inv\"\ntimeout = \"7s\"\n");
  auto env = envOf({{"XDG_CONFIG_HOME", home.path()},
                    {"VORRELCTL_CERT", "env-cert"},
                    {"VORRELCTL_PORT", "3000"},
                    {"VORRELCTL_INVENTORY", "env-inv"}});
  auto s = ResolveSettings(*parsed({"--port", "4000"}), env);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->config_file, file);
  EXPECT_EQ(s->ca_file, "file-ca");
  EXPECT_EQ(s->cert_file, "env-cert");
  EXPECT_EQ(s->key_file, "file-key");
  EXPECT_EQ(s->port, 4000);
  EXPECT_EQ(s->inventory, "env-inv");
  EXPECT_EQ(s->timeout.count(), 7000);
}

TEST(ResolveSettings, NamedFileMustExist) {
  testing::TempDir home;
  auto s = ResolveSettings(*parsed({"-c", home.path() + "/missing.toml"}),
                           envOf({{"XDG_CONFIG_HOME", home.path()}}));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("could not read settings file"), std::string::npos);
}

TEST(ResolveSettings, UnknownFileKeyNamesFileAndLine) {
  testing::TempDir home;
  std::string file = home.WriteFile("vorrelctl.toml", "port = 2000\nprot = 1\n");
  auto s = ResolveSettings(*parsed({"-c", file}), envOf({{"XDG_CONFIG_HOME", home.path()}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), file + ":2: unknown key \"prot\"");
}

TEST(ResolveSettings, FileValuesNameTheirOrigin) {
  testing::TempDir home;
  std::string file = home.WriteFile("vorrelctl.toml", "connect_timeout = \"0\"\n");
  auto s = ResolveSettings(*parsed({"-c", file}), envOf({{"XDG_CONFIG_HOME", home.path()}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid value \"0\" of \"connect_timeout\" in " + file + ": must be more than 0");
}

TEST(ResolveSettings, BadValuesNameTheirOrigin) {
  testing::TempDir home;
  auto s = ResolveSettings(*parsed({}), envOf({{"XDG_CONFIG_HOME", home.path()},
                                              {"VORRELCTL_PORT", "70000"}}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "invalid value \"70000\" of environment variable VORRELCTL_PORT: not a port (1 to "
            "65535)");
  auto t = ResolveSettings(*parsed({"--timeout", "soon"}), envOf({{"XDG_CONFIG_HOME", home.path()}}));
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().text().find("flag --timeout"), std::string::npos);
}

}  // namespace
}  // namespace vorrel::ctl
