#include "ctl/inventory.h"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "base/file.h"
#include "base/strings.h"
#include "ctl/addresses.h"
#include "ctl/inventory_readers.h"
#include "ctl/patterns.h"

namespace vorrel::ctl {

std::string SourceLine::Prefix() const {
  if (line > 0) return file + ":" + std::to_string(line) + ": ";
  return file + ": ";
}

namespace {

// A target file or inventory the operator named, through the bounded reader; "-" is standard
// input.
Result<std::string> readInput(const std::string& path) {
  constexpr size_t kMaxMib = kMaxInventoryFileBytes >> 20;
  if (path == "-") return ReadStream(STDIN_FILENO, "standard input", kMaxMib);
  return ReadRegularFile(path, kMaxMib);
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

}  // namespace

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
  Result<Target> t = ParseTargetPort(text, default_port, &explicit_port);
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
  for (std::string_view item : CommaItems(list)) {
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
    for (std::string_view item : CommaItems(line)) {
      VORREL_RETURN_IF_ERROR(addTarget(item, default_port, where.Prefix()));
    }
  }
  return OkStatus();
}

Status Inventory::AddTargetFile(const std::string& path, uint16_t default_port) {
  Result<std::string> text = readInput(path);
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
  Result<std::string> text = readInput(path);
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
  std::optional<Subscript> sub = SplitSubscript(part);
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
    if (HasGlob(part)) {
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
    if (matched_groups.empty() || HasGlob(part) ||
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
        v->scalar ? ParsePort(v->value) : Result<uint16_t>(Error("not a number"));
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
      if (!IsAddress(addr)) {
        return Error(v->where.Prefix() + "the address " + Quote(v->value) + " of host " +
                     Quote(h.name) + " is not a host name or IP address");
      }
      t.host = addr;
    } else if (!IsAddress(h.name)) {
      return Error(h.where.Prefix() + "the host " + Quote(h.name) +
                   " is not a host name or IP address (set vorrel_host or ansible_host)");
    }
  }
  return t;
}

Result<std::vector<Target>> Inventory::Select(std::string_view pattern, uint16_t default_port) {
  VORREL_RETURN_IF_ERROR(finish());
  if (hosts_.empty()) return Error("no targets: name hosts with -H, -f or -i");
  std::vector<std::string> parts = SplitPattern(pattern);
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
    std::string key = AddressKey(t->host) + "#" + std::to_string(t->port);
    if (seen.insert(key).second) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace vorrel::ctl
