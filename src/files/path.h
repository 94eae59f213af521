#pragma once

// Paths that a peer names for a file on this host, and the users and groups it names.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorrel::files {

// The path as an error text shows it: as it is when every character is printable, else in
// double quotes with escapes (a NUL, a newline, bytes that are not UTF-8), and "" when empty.
std::string ShowPath(std::string_view path);

// Checks a file path a peer gave. Fails with "path is not absolute", "path has a NUL byte",
// "path has a "." element", "path has a ".." element" or "path ends in "/"". Repeated
// slashes are allowed: they name the same file as one.
Status CheckPath(std::string_view path);

// A checked path split into its folder and its last name: "/a/b/c" gives "/a/b" and "c";
// "/c" gives "/" and "c".
struct SplitPath {
  std::string folder;
  std::string name;
};
SplitPath Split(std::string_view path);

// A user or a group given as a name or a decimal number. Fails with "unknown user "NAME""
// (or group) and "user ID N out of range".
Result<uid_t> ResolveUser(const std::string& user);
Result<gid_t> ResolveGroup(const std::string& group);

// The names of a user and a group ID on this host; empty where the ID has none.
std::string UserName(uid_t uid);
std::string GroupName(gid_t gid);

}  // namespace vorrel::files
