#include "ctl/targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_set>

#include "base/fd.h"
#include "base/strings.h"
#include "ctl/inventory_readers.h"

namespace vorrel::ctl {

std::string SourceLine::Prefix() const {
  if (line > 0) return file + ":" + std::to_string(line) + ": ";
  return file + ": ";
}

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool IsIpv6Address(std::string_view s) {
  // A zone ("fe80::1%eth0") is kept; only the address part is checked.
  const size_t pct = s.find('%');
  if (pct != std::string_view::npos && pct + 1 == s.size()) return false;
  std::string addr(s.substr(0, pct));
  in6_addr a{};
  return inet_pton(AF_INET6, addr.c_str(), &a) == 1;
}

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host names: DNS labels of letters, digits, '-' and '_', separated by dots.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return s.front() != '.' && s.front() != '-';
}

bool isAddress(std::string_view s) { return isHostName(s) || IsIpv6Address(s); }

// The form two spellings of one address share: IP addresses in their canonical text, names in
// lower case.
std::string addressKey(const std::string& host) {
  char buf[INET6_ADDRSTRLEN];
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, buf, sizeof buf)) {
    return buf;
  }
  const size_t pct = host.find('%');
  std::string addr = host.substr(0, pct);
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, buf, sizeof buf)) {
    std::string key = buf;
    if (pct != std::string::npos) key += host.substr(pct);
    return key;
  }
  std::string key = host;
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

Result<uint16_t> parsePort(std::string_view digits) {
  const int n = isDigits(digits) && digits.size() <= 5 ? std::stoi(std::string(digits)) : 0;
  if (n < 1 || n > 65535) {
    return Error("port " + Quote(digits) + " is not a number from 1 to 65535");
  }
  return static_cast<uint16_t>(n);
}

Result<std::string> readAll(const std::string& path) {
  UniqueFd owned;
  int fd = 0;
  if (path != "-") {
    owned = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.valid()) return Error::FromErrno("open " + path, errno);
    struct stat st {};
    if (::fstat(owned.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Error("read " + path + ": is a directory");
    }
    fd = owned.get();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + (path == "-" ? std::string("standard input") : path),
                              errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxInventoryFileBytes) {
      return Error("read " + (path == "-" ? std::string("standard input") : path) +
                   ": larger than " + std::to_string(kMaxInventoryFileBytes >> 20) + " MiB");
    }
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether an inventory without a telling extension reads as YAML: its first significant line
// is a document start or a mapping key standing alone ("all:").
bool looksLikeYaml(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.substr(0, 3) == "---") return true;
    return line.back() == ':' && line[0] != '[' && line.find('=') == std::string_view::npos &&
           line.find(' ') == std::string_view::npos;
  }
  return false;
}

bool hasGlob(std::string_view s) {
  return s.find_first_of("*?[") != std::string_view::npos;
}

// Splits a pattern at ',' and, within each piece, at ':' outside brackets. A piece that is an
// IPv6 address stays whole.
std::vector<std::string> splitPattern(std::string_view pattern) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= pattern.size()) {
    size_t comma = pattern.find(',', pos);
    if (comma == std::string_view::npos) comma = pattern.size();
    std::string_view piece = TrimSpace(pattern.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;
    std::string_view op = piece.substr(0, piece[0] == '!' || piece[0] == '&' ? 1 : 0);
    std::string_view bare = piece.substr(op.size());
    if (IsIpv6Address(bare)) {
      parts.emplace_back(piece);
      continue;
    }
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']' &&
        IsIpv6Address(bare.substr(1, bare.size() - 2))) {
      parts.push_back(std::string(op) + std::string(bare.substr(1, bare.size() - 2)));
      continue;
    }
    std::string cur;
    int depth = 0;
    for (char c : piece) {
      if (c == '[') ++depth;
      if (c == ']' && depth > 0) --depth;
      if (c == ':' && depth == 0) {
        if (!TrimSpace(cur).empty()) parts.emplace_back(TrimSpace(cur));
        cur.clear();
        continue;
      }
      cur += c;
    }
    if (!TrimSpace(cur).empty()) parts.emplace_back(TrimSpace(cur));
  }
  return parts;
}

// A subscript at the end of a pattern part: "web[0]", "web[-1]", "web[1:3]", "web[2:]".
struct Subscript {
  long long first = 0;
  std::optional<long long> last;  // unset: to the end
  bool single = false;
};

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes a trailing "[N]", "[-N]", "[N:M]", "[N-M]" or "[N:]" off `part`.
std::optional<Subscript> splitSubscript(std::string& part) {
  if (part.size() < 4 || part.back() != ']') return std::nullopt;
  const size_t open = part.rfind('[');
  if (open == std::string::npos || open == 0) return std::nullopt;
  std::string_view inside = std::string_view(part).substr(open + 1, part.size() - open - 2);
  Subscript s;
  const size_t sep = inside.find_first_of(":-", inside.size() > 0 && inside[0] == '-' ? 1 : 0);
  std::string_view first = inside.substr(0, sep);
  if (sep == std::string_view::npos) {
    std::string_view digits = first.substr(!first.empty() && first[0] == '-' ? 1 : 0);
    if (digits.empty() || digits.size() > 9 || !allDigits(digits)) return std::nullopt;
    s.first = std::stoll(std::string(first));
    s.single = true;
  } else {
    std::string_view last = inside.substr(sep + 1);
    if (first.empty() || first.size() > 9 || !allDigits(first) || last.size() > 9 ||
        !allDigits(last)) {
      return std::nullopt;
    }
    s.first = std::stoll(std::string(first));
    if (!last.empty()) s.last = std::stoll(std::string(last));
  }
  part.resize(open);
  return s;
}

}  // namespace

namespace {

// ParseTarget, also telling whether the text gave a port of its own.
Result<Target> parseTarget(std::string_view text, uint16_t default_port, bool* explicit_port) {
  std::string_view t = TrimSpace(text);
  Target target{std::string(t), "", default_port};
  *explicit_port = false;
  if (t.empty()) return Error("empty target");
  if (t[0] == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return Error("missing \"]\"");
    std::string_view inside = t.substr(1, close - 1);
    if (!IsIpv6Address(inside)) return Error(Quote(inside) + " is not an IPv6 address");
    std::string_view rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error("unexpected " + Quote(rest) + " after \"]\"");
      Result<uint16_t> port = parsePort(rest.substr(1));
      if (!port.ok()) return std::move(port).error();
      target.port = *port;
      *explicit_port = true;
    }
    target.host = std::string(inside);
    return target;
  }
  const size_t colons = std::count(t.begin(), t.end(), ':');
  if (colons >= 2) {
    if (!IsIpv6Address(t)) {
      return Error("not an IPv6 address (an IPv6 address with a port is written [address]:port)");
    }
    target.host = std::string(t);
    return target;
  }
  std::string_view host = t;
  if (colons == 1) {
    const size_t c = t.find(':');
    host = t.substr(0, c);
    Result<uint16_t> port = parsePort(t.substr(c + 1));
    if (!port.ok()) return std::move(port).error();
    target.port = *port;
    *explicit_port = true;
  }
  if (!isHostName(host)) return Error(Quote(host) + " is not a valid host name or IP address");
  target.host = std::string(host);
  return target;
}

}  // namespace

Result<Target> ParseTarget(std::string_view text, uint16_t default_port) {
  bool explicit_port = false;
  return parseTarget(text, default_port, &explicit_port);
}

namespace {

// The items of one range "[start:end]" or "[start:end:step]" (`spec` is what stands between
// the brackets); `name` is the whole host name, for error texts.
Result<std::vector<std::string>> rangeItems(std::string_view spec, std::string_view name,
                                            size_t max_hosts) {
  std::vector<std::string_view> fields;
  for (size_t pos = 0;;) {
    size_t c = spec.find(':', pos);
    fields.push_back(spec.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
    if (c == std::string_view::npos) break;
    pos = c + 1;
  }
  if (fields.size() < 2 || fields.size() > 3) {
    return Error("host range " + Quote(name) + " is not [start:end] or [start:end:step]");
  }
  std::string_view beg = fields[0].empty() ? std::string_view("0") : fields[0];
  std::string_view end = fields[1];
  if (end.empty()) return Error("host range " + Quote(name) + " has no end");
  uint64_t step = 1;
  if (fields.size() == 3) {
    if (!isDigits(fields[2]) || fields[2].size() > 9 || std::stoull(std::string(fields[2])) == 0) {
      return Error("host range " + Quote(name) + " has an invalid step " + Quote(fields[2]));
    }
    step = std::stoull(std::string(fields[2]));
  }
  auto tooMany = [&] {
    return Error("host range " + Quote(name) + " makes more than " + std::to_string(max_hosts) +
                 " hosts");
  };
  std::vector<std::string> items;
  auto isLetter = [](std::string_view s) {
    return s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  };
  if (isLetter(beg) && isLetter(end)) {
    // Lower-case letters come before upper-case ones.
    static constexpr std::string_view kLetters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const size_t b = kLetters.find(beg[0]);
    const size_t e = kLetters.find(end[0]);
    if (b > e) return Error("host range " + Quote(name) + " starts after its end");
    for (size_t i = b; i <= e; i += step) items.emplace_back(1, kLetters[i]);
    if (items.size() > max_hosts) return tooMany();
    return items;
  }
  if (!isDigits(beg) || !isDigits(end)) {
    return Error("host range " + Quote(name) +
                 " is neither numeric ([01:20]) nor alphabetic ([a:f])");
  }
  if (beg.size() > 18 || end.size() > 18) {
    return Error("host range " + Quote(name) + " has numbers too large");
  }
  const bool padded = beg.size() > 1 && beg[0] == '0';
  if (padded && beg.size() != end.size()) {
    return Error("host range " + Quote(name) +
                 " pads its start with zeros but its end has another width");
  }
  const uint64_t b = std::stoull(std::string(beg));
  const uint64_t e = std::stoull(std::string(end));
  if (b > e) return Error("host range " + Quote(name) + " starts after its end");
  if ((e - b) / step + 1 > max_hosts) return tooMany();
  for (uint64_t i = b; i <= e; i += step) {
    std::string s = std::to_string(i);
    if (padded && s.size() < beg.size()) s.insert(0, beg.size() - s.size(), '0');
    items.push_back(std::move(s));
  }
  return items;
}

}  // namespace

Result<std::vector<std::string>> ExpandHostRange(std::string_view name, size_t max_hosts) {
  if (name.size() > kMaxHostNameBytes) {
    return Error("host name " + Quote(name.substr(0, 40)) + "... is longer than " +
                 std::to_string(kMaxHostNameBytes) + " bytes");
  }
  // Left to right, each range multiplies what was made so far.
  std::vector<std::string> out{""};
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t open = name.find('[', pos);
    std::string_view literal = name.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (literal.find(']') != std::string_view::npos) {
      return Error("unbalanced \"]\" in host name " + Quote(name));
    }
    for (std::string& s : out) s.append(literal);
    if (open == std::string_view::npos) break;
    const size_t close = name.find(']', open);
    if (close == std::string_view::npos) return Error("missing \"]\" in host range " + Quote(name));
    Result<std::vector<std::string>> items =
        rangeItems(name.substr(open + 1, close - open - 1), name, max_hosts);
    if (!items.ok()) return std::move(items).error();
    if (items->size() * out.size() > max_hosts) {
      return Error("host range " + Quote(name) + " makes more than " +
                   std::to_string(max_hosts) + " hosts");
    }
    std::vector<std::string> next;
    next.reserve(items->size() * out.size());
    for (const std::string& s : out) {
      for (const std::string& item : *items) next.push_back(s + item);
    }
    out = std::move(next);
    pos = close + 1;
  }
  return out;
}

// ---- Inventory: building

size_t Inventory::allGroup() {
  auto it = group_index_.find("all");
  if (it != group_index_.end()) return it->second;
  groups_.push_back(Group{"all", true, {}, {}, {}, {}, {}});
  group_index_.emplace("all", groups_.size() - 1);
  return groups_.size() - 1;
}

size_t Inventory::ungroupedGroup() {
  auto it = group_index_.find("ungrouped");
  if (it != group_index_.end()) return it->second;
  groups_.push_back(Group{"ungrouped", true, {}, {}, {}, {}, {}});
  group_index_.emplace("ungrouped", groups_.size() - 1);
  return groups_.size() - 1;
}

Result<size_t> Inventory::group(std::string_view name, const SourceLine& where, bool define) {
  (void)allGroup();
  (void)ungroupedGroup();
  finished_ = false;
  auto it = group_index_.find(std::string(name));
  if (it != group_index_.end()) {
    if (define) groups_[it->second].defined = true;
    return it->second;
  }
  if (name.empty()) return Error(where.Prefix() + "empty group name");
  if (groups_.size() >= kMaxInventoryGroups) {
    return Error(where.Prefix() + "more than " + std::to_string(kMaxInventoryGroups) + " groups");
  }
  groups_.push_back(Group{std::string(name), define, {}, {}, {}, {}, where});
  group_index_.emplace(std::string(name), groups_.size() - 1);
  return groups_.size() - 1;
}

Status Inventory::addChild(size_t parent, size_t child, const SourceLine& where) {
  finished_ = false;
  const std::string& cname = groups_[child].name;
  if (cname == "all") {
    return Error(where.Prefix() + "the group \"all\" cannot be a child of " +
                 Quote(groups_[parent].name));
  }
  if (parent == child) {
    return Error(where.Prefix() + "the group " + Quote(cname) + " cannot be its own child");
  }
  if (!edges_.insert(pairKey(parent, child)).second) return OkStatus();
  groups_[child].parents.push_back(Edge{parent, where});
  groups_[parent].children.push_back(child);
  return OkStatus();
}

void Inventory::joinGroup(size_t host, size_t group) {
  if (!memberships_.insert(pairKey(host, group)).second) return;
  hosts_[host].groups.push_back(group);
  groups_[group].hosts.push_back(host);
}

Status Inventory::addHost(size_t group, std::string_view name, const SourceLine& where,
                          const Vars& vars) {
  finished_ = false;
  size_t index;
  auto it = host_index_.find(std::string(name));
  if (it != host_index_.end()) {
    index = it->second;
  } else {
    if (hosts_.size() >= kMaxInventoryHosts) {
      return Error(where.Prefix() + "more than " + std::to_string(kMaxInventoryHosts) + " hosts");
    }
    hosts_.push_back(Host{std::string(name), std::string(name), std::nullopt, std::nullopt, {}, {},
                          where});
    index = hosts_.size() - 1;
    host_index_.emplace(std::string(name), index);
  }
  for (const auto& [k, v] : vars) hosts_[index].vars[k] = v;
  joinGroup(index, allGroup());
  joinGroup(index, group);
  return OkStatus();
}

void Inventory::setGroupVar(size_t group, const std::string& key, Var var) {
  groups_[group].vars[key] = std::move(var);
}

Status Inventory::addTarget(std::string_view text, uint16_t default_port,
                            const std::string& prefix) {
  bool explicit_port = false;
  Result<Target> t = parseTarget(text, default_port, &explicit_port);
  if (!t.ok()) return Error(prefix + "target " + Quote(TrimSpace(text)) + ": " + t.error().text());
  if (hosts_.size() >= kMaxInventoryHosts) {
    return Error(prefix + "more than " + std::to_string(kMaxInventoryHosts) + " hosts");
  }
  finished_ = false;
  std::optional<uint16_t> port;
  if (explicit_port) port = t->port;
  hosts_.push_back(Host{t->host, t->name, t->host, port, {}, {}, SourceLine{}});
  const size_t index = hosts_.size() - 1;
  joinGroup(index, allGroup());
  joinGroup(index, ungroupedGroup());
  return OkStatus();
}

Status Inventory::AddTargetList(std::string_view list, uint16_t default_port) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = TrimSpace(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    VORREL_RETURN_IF_ERROR(addTarget(item, default_port, ""));
  }
  return OkStatus();
}

Status Inventory::addTargetText(std::string_view text, std::string_view source,
                                uint16_t default_port) {
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    SourceLine where{std::string(source), line_no};
    size_t p = 0;
    while (p <= line.size()) {
      size_t comma = line.find(',', p);
      if (comma == std::string_view::npos) comma = line.size();
      std::string_view item = TrimSpace(line.substr(p, comma - p));
      p = comma + 1;
      if (item.empty()) continue;
      VORREL_RETURN_IF_ERROR(addTarget(item, default_port, where.Prefix()));
    }
  }
  return OkStatus();
}

Status Inventory::AddTargetFile(const std::string& path, uint16_t default_port) {
  Result<std::string> text = readAll(path);
  if (!text.ok()) return std::move(text).error();
  return addTargetText(*text, path == "-" ? "standard input" : path, default_port);
}

Status Inventory::AddInventoryText(std::string_view text, std::string_view source,
                                   InventoryFormat format) {
  finished_ = false;
  (void)allGroup();
  (void)ungroupedGroup();
  if (format == InventoryFormat::kYaml) return ReadYamlInventory(*this, text, source);
  return ReadIniInventory(*this, text, source);
}

Status Inventory::AddInventory(const std::string& path, uint16_t default_port) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && path.find(',') != std::string::npos) {
    return AddTargetList(path, default_port);
  }
  Result<std::string> text = readAll(path);
  if (!text.ok()) return std::move(text).error();
  const bool yaml = endsWith(path, ".yml") || endsWith(path, ".yaml") ||
                    endsWith(path, ".json") || looksLikeYaml(*text);
  return AddInventoryText(*text, path, yaml ? InventoryFormat::kYaml : InventoryFormat::kIni);
}

// ---- Inventory: queries

Result<int> Inventory::depthOf(size_t g, int level, std::vector<int>& state) {
  // state: -2 unvisited, -1 on the current path, >= 0 the depth.
  if (state[g] >= 0) return state[g];
  if (state[g] == -1) return -1;  // the caller reports the cycle with its edge
  if (level > kMaxGroupDepth) {
    return Error(groups_[g].where.Prefix() + "groups nested more than " +
                 std::to_string(kMaxGroupDepth) + " deep below \"all\"");
  }
  if (groups_[g].name == "all") {
    state[g] = 0;
    return 0;
  }
  state[g] = -1;
  int depth = 1;  // a group without parents is a child of "all"
  for (const Edge& e : groups_[g].parents) {
    Result<int> d = depthOf(e.group, level + 1, state);
    if (!d.ok()) return d;
    if (*d < 0) {
      return Error(e.where.Prefix() + "the group " + Quote(groups_[g].name) + " as a child of " +
                   Quote(groups_[e.group].name) + " makes a cycle of groups");
    }
    depth = std::max(depth, *d + 1);
  }
  if (depth > kMaxGroupDepth) {
    return Error(groups_[g].where.Prefix() + "groups nested more than " +
                 std::to_string(kMaxGroupDepth) + " deep below \"all\"");
  }
  state[g] = depth;
  return depth;
}

Status Inventory::finish() {
  if (finished_) return OkStatus();
  std::vector<int> state(groups_.size(), -2);
  for (size_t g = 0; g < groups_.size(); ++g) {
    Result<int> d = depthOf(g, 0, state);
    if (!d.ok()) return std::move(d).error();
  }
  depth_ = std::move(state);
  best_group_.clear();
  // As Ansible reconciles an inventory: hosts that no group other than "all" holds are
  // ungrouped, and inventory hosts that another group holds are not (an INI host line before
  // the first section and the same host in a group later).
  const size_t all = allGroup();
  const size_t ungrouped = ungroupedGroup();
  depth_.resize(groups_.size(), 1);
  std::vector<char> leave(hosts_.size(), 0);
  for (size_t h = 0; h < hosts_.size(); ++h) {
    bool other = false;
    for (size_t g : hosts_[h].groups) other = other || (g != all && g != ungrouped);
    if (!other) {
      joinGroup(h, ungrouped);
    } else if (!hosts_[h].address && memberships_.erase(pairKey(h, ungrouped)) > 0) {
      std::vector<size_t>& gs = hosts_[h].groups;
      gs.erase(std::remove(gs.begin(), gs.end(), ungrouped), gs.end());
      leave[h] = 1;
    }
  }
  std::vector<size_t>& members = groups_[ungrouped].hosts;
  members.erase(std::remove_if(members.begin(), members.end(), [&](size_t h) { return leave[h]; }),
                members.end());
  finished_ = true;
  return OkStatus();
}

std::vector<size_t> Inventory::groupHosts(const std::vector<size_t>& start) const {
  std::vector<char> seen_group(groups_.size(), 0);
  std::vector<size_t> todo = start;
  std::vector<char> member(hosts_.size(), 0);
  while (!todo.empty()) {
    size_t g = todo.back();
    todo.pop_back();
    if (seen_group[g]) continue;
    seen_group[g] = 1;
    for (size_t h : groups_[g].hosts) member[h] = 1;
    for (size_t c : groups_[g].children) todo.push_back(c);
  }
  std::vector<size_t> out;
  for (size_t h = 0; h < hosts_.size(); ++h) {
    if (member[h]) out.push_back(h);
  }
  return out;
}

Result<std::vector<size_t>> Inventory::matchPart(std::string_view part_in) const {
  std::string part(part_in);
  std::optional<Subscript> sub = splitSubscript(part);
  std::vector<size_t> matched_groups;
  std::vector<size_t> result;
  if (part == "all" || part == "*") {
    for (size_t h = 0; h < hosts_.size(); ++h) result.push_back(h);
  } else {
    if (part[0] == '~') {
      return Error("regular expressions (" + Quote(part) +
                   ") are not supported; use globs such as web*");
    }
    std::function<bool(const std::string&)> matches;
    if (hasGlob(part)) {
      matches = [&part](const std::string& name) {
        return fnmatch(part.c_str(), name.c_str(), 0) == 0;
      };
    } else {
      matches = [&part](const std::string& name) { return name == part; };
    }
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (matches(groups_[g].name)) matched_groups.push_back(g);
    }
    result = groupHosts(matched_groups);
    // A plain name names a group if there is one; globs and expressions match hosts too.
    if (matched_groups.empty() || hasGlob(part) ||
        part.find('.') != std::string::npos) {
      std::vector<char> in(hosts_.size(), 0);
      for (size_t h : result) in[h] = 1;
      bool any_host = false;
      for (size_t h = 0; h < hosts_.size(); ++h) {
        if (matches(hosts_[h].name) || (hosts_[h].display != hosts_[h].name &&
                                        matches(hosts_[h].display))) {
          in[h] = 1;
          any_host = true;
        }
      }
      if (any_host) {
        result.clear();
        for (size_t h = 0; h < hosts_.size(); ++h) {
          if (in[h]) result.push_back(h);
        }
      }
      if (matched_groups.empty() && !any_host) {
        return Error("no group or host matches " + Quote(part));
      }
    }
  }
  if (!sub) return result;
  const long long n = static_cast<long long>(result.size());
  long long first = sub->first < 0 ? n + sub->first : sub->first;
  long long last = sub->single ? first : (sub->last ? *sub->last : n - 1);
  if (first < 0 || first >= n || last < first) {
    return Error("subscript of " + Quote(part_in) + " is out of range: " + Quote(part) + " has " +
                 std::to_string(n) + " hosts");
  }
  last = std::min(last, n - 1);
  return std::vector<size_t>(result.begin() + first, result.begin() + last + 1);
}

bool Inventory::outranks(long a, long b) const {
  if (b < 0) return a >= 0;
  if (a < 0) return false;
  if (depth_[a] != depth_[b]) return depth_[a] > depth_[b];
  return groups_[a].name > groups_[b].name;
}

long Inventory::bestGroupFor(size_t g, const std::string& key, std::vector<long>& memo) const {
  // memo: -2 not yet known, -1 none, else the group whose value applies.
  if (memo[g] != -2) return memo[g];
  long best = groups_[g].vars.count(key) ? static_cast<long>(g) : -1;
  // Depth is bounded by finish(), so the recursion is too.
  for (const Edge& e : groups_[g].parents) {
    const long b = bestGroupFor(e.group, key, memo);
    if (outranks(b, best)) best = b;
  }
  memo[g] = best;
  return best;
}

const Inventory::Var* Inventory::effectiveVar(size_t host, const std::string& key) const {
  const Host& h = hosts_[host];
  if (auto it = h.vars.find(key); it != h.vars.end()) return &it->second;
  // Among the host's groups and their ancestors, the deepest group wins; at equal depth the
  // group whose name sorts last. Each group's answer is kept, so a query costs what the
  // host's own groups are.
  std::vector<long>& memo = best_group_[key];
  if (memo.size() != groups_.size()) memo.assign(groups_.size(), -2);
  long best = -1;
  for (size_t g : h.groups) {
    const long b = bestGroupFor(g, key, memo);
    if (outranks(b, best)) best = b;
  }
  return best < 0 ? nullptr : &groups_[best].vars.at(key);
}

Result<Target> Inventory::resolve(size_t index, uint16_t default_port) const {
  const Host& h = hosts_[index];
  Target t{h.display, h.address.value_or(h.name), default_port};
  if (h.port) {
    t.port = *h.port;
  } else if (const Var* v = effectiveVar(index, "vorrel_port")) {
    Result<uint16_t> port =
        v->scalar ? parsePort(v->value) : Result<uint16_t>(Error("not a number"));
    if (!port.ok()) {
      return Error(v->where.Prefix() + "vorrel_port " + (v->scalar ? Quote(v->value) + " " : "") +
                   "of host " + Quote(h.name) + " is not a port number (1 to 65535)");
    }
    t.port = *port;
  }
  if (!h.address) {
    const Var* v = effectiveVar(index, "vorrel_host");
    if (!v) v = effectiveVar(index, "ansible_host");
    if (v) {
      std::string addr = v->scalar ? v->value : "";
      if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') {
        addr = addr.substr(1, addr.size() - 2);
      }
      if (!isAddress(addr)) {
        return Error(v->where.Prefix() + "the address " + Quote(v->value) + " of host " +
                     Quote(h.name) + " is not a host name or IP address");
      }
      t.host = addr;
    } else if (!isAddress(h.name)) {
      return Error(h.where.Prefix() + "the host " + Quote(h.name) +
                   " is not a host name or IP address (set vorrel_host or ansible_host)");
    }
  }
  return t;
}

Result<std::vector<Target>> Inventory::Select(std::string_view pattern, uint16_t default_port) {
  VORREL_RETURN_IF_ERROR(finish());
  if (hosts_.empty()) return Error("no targets: name hosts with -H, -f or -i");
  std::vector<std::string> parts = splitPattern(pattern);
  if (parts.empty()) return Error("empty host pattern " + Quote(pattern));
  // As Ansible orders them: plain parts, then intersections, then exclusions; a pattern of
  // only the latter two starts from "all".
  std::vector<std::string> ordered;
  for (const std::string& p : parts) {
    if (p[0] != '!' && p[0] != '&') ordered.push_back(p);
  }
  if (ordered.empty()) ordered.push_back("all");
  for (const std::string& p : parts) {
    if (p[0] == '&') ordered.push_back(p);
  }
  for (const std::string& p : parts) {
    if (p[0] == '!') ordered.push_back(p);
  }
  std::vector<size_t> selected;
  std::vector<char> in(hosts_.size(), 0);
  for (const std::string& p : ordered) {
    const char op = (p[0] == '!' || p[0] == '&') ? p[0] : 0;
    std::string_view body = op ? std::string_view(p).substr(1) : std::string_view(p);
    body = TrimSpace(body);
    if (body.empty()) return Error("host pattern " + Quote(pattern) + " has an empty part");
    Result<std::vector<size_t>> m = matchPart(body);
    if (!m.ok()) return Error("host pattern " + Quote(pattern) + ": " + m.error().text());
    if (op == 0) {
      for (size_t h : *m) {
        if (!in[h]) {
          in[h] = 1;
          selected.push_back(h);
        }
      }
      continue;
    }
    std::vector<char> hit(hosts_.size(), 0);
    for (size_t h : *m) hit[h] = 1;
    std::vector<size_t> kept;
    for (size_t h : selected) {
      const bool keep = op == '&' ? hit[h] : !hit[h];
      if (keep) {
        kept.push_back(h);
      } else {
        in[h] = 0;
      }
    }
    selected = std::move(kept);
  }
  if (selected.empty()) return Error("host pattern " + Quote(pattern) + " selects no hosts");
  std::vector<Target> out;
  std::unordered_set<std::string> seen;
  for (size_t h : selected) {
    Result<Target> t = resolve(h, default_port);
    if (!t.ok()) return std::move(t).error();
    std::string key = addressKey(t->host) + "#" + std::to_string(t->port);
    if (seen.insert(key).second) out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<Target>> SelectTargets(const TargetSources& sources) {
  Inventory inv;
  for (const std::string& h : sources.hosts) {
    VORREL_RETURN_IF_ERROR(inv.AddTargetList(h, sources.default_port));
  }
  for (const std::string& f : sources.files) {
    VORREL_RETURN_IF_ERROR(inv.AddTargetFile(f, sources.default_port));
  }
  for (const std::string& i : sources.inventories) {
    VORREL_RETURN_IF_ERROR(inv.AddInventory(i, sources.default_port));
  }
  return inv.Select(sources.pattern, sources.default_port);
}

}  // namespace vorrel::ctl
