#include "dbus/service.h"

#include <gtest/gtest.h>

#include "dbus/manager.h"

namespace vorrel::dbus {
namespace {

TEST(TitleCase, MapsWordStartsOnly) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"done", "Done"},
      {"failed", "Failed"},
      {"dependency", "Dependency"},
      {"", ""},
      {"DONE", "DONE"},          // nothing is lowered
      {"mixedCASE", "MixedCASE"},
      {"time-out", "Time-Out"},
      {"a b\tc", "A B\tC"},
      {"snake_case", "Snake_case"},  // "_" joins words
      {"x1y 2z", "X1y 2z"},
      {"é", "É"},
      {"ça va", "Ça Va"},
      {"α\xC2\xA0β", "Α\xC2\xA0Β"},  // no-break space separates
      {"a\xC2\xB7" "b", "A\xC2\xB7" "b"},  // a non-ASCII non-space does not
      {"\xFF" "ab", "\xFF" "ab"},  // not UTF-8: kept, and no separator
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(TitleCase(row.in), row.out);
  }
}

TEST(UnitPrinting, EmptyTextsLeaveTwoBlanks) {
  UnitStatus u{"name.service", "description", "loaded", "active", "running", "",
               "/org/freedesktop/systemd1/unit/name_2eservice", 0, "", "/"};
  EXPECT_EQ(FormatUnit(u),
            "{name.service description loaded active running  "
            "/org/freedesktop/systemd1/unit/name_2eservice 0  /}");
  UnitStatus v{"b.service", "B", "not-found", "inactive", "dead", "", "/b", 7, "start", "/j/7"};
  EXPECT_EQ(FormatUnits({u, v}), "[" + FormatUnit(u) + " {b.service B not-found inactive dead  /b 7 start /j/7}]");
  EXPECT_EQ(FormatUnits({}), "[]");
}

TEST(ServiceOperations, AddressErrorsReachTheCaller) {
  // Address errors come before any socket is opened, so this needs no bus.
  auto ctx = Context::WithCancel(Context::Background());
  ConnectOptions o;
  o.uid = o.euid = 1000;
  o.lookup_env = [](const std::string&) -> std::optional<std::string> { return "nope"; };
  auto r = ServiceStatus(*ctx, "x", o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dbus: invalid bus address (no transport)");
}

}  // namespace
}  // namespace vorrel::dbus
