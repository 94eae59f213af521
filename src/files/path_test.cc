#include "files/path.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vorrel::files {
namespace {

using namespace std::string_literals;

TEST(CheckPath, AcceptsAbsolutePathsAndRefusesEveryBadForm) {
  for (const char* good : {"/etc/app.conf", "/a", "//etc//app.conf", "/etc/.hidden", "/a/..b",
                           "/a/b.", "/a/...", "/ä/ß"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(CheckPath(good).ok());
  }
  struct Case {
    std::string path, error;
  };
  const Case kCases[] = {
      {"", "path is not absolute"},
      {"etc/app.conf", "path is not absolute"},
      {"./app.conf", "path is not absolute"},
      {"/", "path ends in \"/\""},
      {"/etc/", "path ends in \"/\""},
      {"/etc/../shadow", "path has a \"..\" element"},
      {"/etc/..", "path has a \"..\" element"},
      {"/./etc", "path has a \".\" element"},
      {"/etc/.", "path has a \".\" element"},
      {"/etc/app\0.conf"s, "path has a NUL byte"},
      {"etc\0"s, "path has a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(ShowPath(c.path));
    Status s = CheckPath(c.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.error);
  }
}

TEST(ShowPath, QuotesOnlyWhatCannotBeShownAsItIs) {
  EXPECT_EQ(ShowPath("/etc/app.conf"), "/etc/app.conf");
  EXPECT_EQ(ShowPath("/ä b"), "/ä b");
  EXPECT_EQ(ShowPath(""), "\"\"");
  EXPECT_EQ(ShowPath("/a\0b"s), "\"/a\\x00b\"");
  EXPECT_EQ(ShowPath("/a\nb"), "\"/a\\nb\"");
  EXPECT_EQ(ShowPath("/a\xff"), "\"/a\\xff\"");
}

TEST(Split, GivesFolderAndName) {
  struct Case {
    std::string path, folder, name;
  };
  const Case kCases[] = {
      {"/a/b/c", "/a/b", "c"},
      {"/c", "/", "c"},
      {"//c", "/", "c"},
      {"/a//b", "/a", "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    SplitPath s = Split(c.path);
    EXPECT_EQ(s.folder, c.folder);
    EXPECT_EQ(s.name, c.name);
  }
}

TEST(ResolveUser, TakesNamesAndNumbers) {
  // root is user and group 0 on every Linux host.
  EXPECT_EQ(*ResolveUser("root"), 0u);
  EXPECT_EQ(*ResolveUser("0"), 0u);
  EXPECT_EQ(*ResolveUser("4242"), 4242u);
  EXPECT_EQ(*ResolveGroup("root"), 0u);
  EXPECT_EQ(*ResolveGroup("4242"), 4242u);
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(GroupName(0), "root");
  EXPECT_EQ(UserName(4000000000u), "");

  struct Case {
    std::string user, error;
  };
  const Case kCases[] = {
      {"no-such-user-here", "unknown user \"no-such-user-here\""},
      {"4294967295", "user ID 4294967295 out of range"},
      {"99999999999", "user ID 99999999999 out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.user);
    Result<uid_t> r = ResolveUser(c.user);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
  }
  Result<gid_t> g = ResolveGroup("no-such-group-here");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "unknown group \"no-such-group-here\"");
}

}  // namespace
}  // namespace vorrel::files
