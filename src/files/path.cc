#include "files/path.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdint>
#include <vector>

#include "base/strings.h"

namespace vorrel::files {
namespace {

bool printable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t r = DecodeRune(s.substr(i), &n);
    // A byte that is not UTF-8 decodes as the replacement character, one byte long.
    if (!IsPrintRune(r) || (r == kRuneError && n == 1)) return false;
    i += n;
  }
  return true;
}

// A decimal ID, or nullopt when `text` is not all digits. (uid_t)-1 is refused: chown takes
// it for "leave as it is".
std::optional<Result<uint32_t>> parseId(const std::string& text, std::string_view kind) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == UINT32_MAX) {
    return Result<uint32_t>(Error(std::string(kind) + " ID " + text + " out of range"));
  }
  return Result<uint32_t>(id);
}

// Runs one of the reentrant passwd/group lookups, growing its buffer while it asks for more,
// and gives what `pick` takes from the entry while the buffer it points into is alive;
// nullopt when there is no such entry.
template <typename Entry, typename Key, typename Lookup, typename Pick>
auto lookup(Lookup fn, Key key, Pick pick) -> Result<std::optional<decltype(pick(Entry{}))>> {
  using Picked = decltype(pick(Entry{}));
  std::vector<char> buf(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int err = fn(key, &entry, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return std::optional<Picked>(pick(entry));
    // Not found is not an error, whatever errno the name service picks for it.
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
      return std::optional<Picked>();
    }
    return Error::FromErrno("look up", err);
  }
}

}  // namespace

std::string ShowPath(std::string_view path) {
  if (!path.empty() && printable(path)) return std::string(path);
  return Quote(path);
}

Status CheckPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("path has a NUL byte");
  if (path.empty() || path.front() != '/') return Error("path is not absolute");
  if (path.back() == '/') return Error("path ends in \"/\"");
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(at, end - at);
    if (element == ".") return Error("path has a \".\" element");
    if (element == "..") return Error("path has a \"..\" element");
    at = end + 1;
  }
  return OkStatus();
}

SplitPath Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  size_t folder_end = slash;
  while (folder_end > 0 && path[folder_end - 1] == '/') --folder_end;
  return SplitPath{folder_end == 0 ? std::string("/") : std::string(path.substr(0, folder_end)),
                   std::string(path.substr(slash + 1))};
}

Result<uid_t> ResolveUser(const std::string& user) {
  if (auto id = parseId(user, "user")) {
    if (!id->ok()) return std::move(*id).error();
    return static_cast<uid_t>(**id);
  }
  auto found = lookup<passwd>(::getpwnam_r, user.c_str(), [](const passwd& p) { return p.pw_uid; });
  if (!found.ok()) return Error::Wrap("user " + Quote(user), std::move(found).error());
  if (!*found) return Error("unknown user " + Quote(user));
  return **found;
}

Result<gid_t> ResolveGroup(const std::string& group) {
  if (auto id = parseId(group, "group")) {
    if (!id->ok()) return std::move(*id).error();
    return static_cast<gid_t>(**id);
  }
  auto found = lookup<struct group>(::getgrnam_r, group.c_str(),
                                   [](const struct group& g) { return g.gr_gid; });
  if (!found.ok()) return Error::Wrap("group " + Quote(group), std::move(found).error());
  if (!*found) return Error("unknown group " + Quote(group));
  return **found;
}

std::string UserName(uid_t uid) {
  auto found =
      lookup<passwd>(::getpwuid_r, uid, [](const passwd& p) { return std::string(p.pw_name); });
  return found.ok() && *found ? **found : std::string();
}

std::string GroupName(gid_t gid) {
  auto found = lookup<struct group>(::getgrgid_r, gid,
                                   [](const struct group& g) { return std::string(g.gr_name); });
  return found.ok() && *found ? **found : std::string();
}

}  // namespace vorrel::files
