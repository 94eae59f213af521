#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace vorrel {
namespace {

TEST(IpLiteral, TellsAddressesFromNames) {
  struct Row {
    std::string text;
    bool ip;
    bool ipv6;
  };
  const Row rows[] = {
      {"10.0.0.7", true, false},
      {"::1", true, true},
      {"2001:db8::1", true, true},
      {"::ffff:192.0.2.1", true, true},
      {"agent1.example.net", false, false},
      {"10.0.0", false, false},
      {"[::1]", false, false},
      {"fe80::1%eth0", false, false},
      {"", false, false},
      {std::string("::1\0x", 5), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsIpLiteral(row.text), row.ip);
    EXPECT_EQ(IsIpv6Literal(row.text), row.ipv6);
  }
}

}  // namespace
}  // namespace vorrel
