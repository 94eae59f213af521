#pragma once

// The inventory graph: hosts and groups from -H, -f and inventory files merged, their
// variables by Ansible's precedence, and Select, which narrows them by a host pattern. Plain
// data; no network, no threads; the only outside reads are the named files (through the bounded
// reader of base/file.h) and standard input. Uses base, addresses.h and patterns.h; the format
// readers are inventory_readers.h.
//
// Inventory hosts take their address from the host variable `vorrel_host`, else
// `ansible_host`, else their name, and their port from `vorrel_port`, else the default. The
// port after a colon on an inventory host line is Ansible's SSH port and is not used.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "ctl/addresses.h"

namespace vorrel::ctl {

// Bounds on what one inventory may cost, whatever its files say.
inline constexpr size_t kMaxInventoryGroups = 100000;
// The longest chain of groups below `all`.
inline constexpr int kMaxGroupDepth = 64;
inline constexpr size_t kMaxInventoryFileBytes = 64 << 20;

enum class InventoryFormat { kIni, kYaml };

// A file position for error texts.
struct SourceLine {
  std::string file;
  int line = 0;
  std::string Prefix() const;  // "file:line: " (or "file: " without a line)
};

// The merged inventory: hosts, groups and their variables. Built by the Add* calls, then
// queried with Select. Not thread-safe; one owner.
class Inventory {
 public:
  Inventory() = default;

  // -H values: a comma list of targets, members of `all` and `ungrouped`.
  Status AddTargetList(std::string_view list, uint16_t default_port);
  // A target file: one target (or comma list) a line, `#` comments, blank lines. `path` "-"
  // reads standard input.
  Status AddTargetFile(const std::string& path, uint16_t default_port);
  // An inventory file; YAML for the extensions .yml, .yaml and .json and for a file whose
  // first line is "---" or a mapping key ("all:"), INI otherwise. A value that names no file
  // and holds a comma is a host list ("web1,web2,"), as Ansible reads it.
  Status AddInventory(const std::string& path, uint16_t default_port);
  // The text of an inventory; `source` names it in error texts.
  Status AddInventoryText(std::string_view text, std::string_view source, InventoryFormat format);

  // The hosts that `pattern` selects, each (host, port) once, in first-seen order. A pattern
  // is parts separated by ':' or ',': "all" or "*", group and host names, globs ("web*",
  // "db-[ab]"), subscripts ("web[0]", "web[-1]", "web[1:3]"); a part starting with '&'
  // intersects and one starting with '!' excludes, both applied after every plain part, as
  // Ansible orders them. A part that matches no group or host name is an error (a typo), and
  // so is a selection that comes out empty. Regular expressions ("~...") are refused.
  Result<std::vector<Target>> Select(std::string_view pattern, uint16_t default_port);

  // For the format readers.
  struct Var {
    std::string value;
    bool scalar = true;
    SourceLine where;
  };
  using Vars = std::map<std::string, Var>;

  // Returns the group's index, making it when it is new. `define` marks it as declared (a
  // section or a YAML group of its own) rather than only named.
  Result<size_t> group(std::string_view name, const SourceLine& where, bool define);
  // Makes `child` a child of `parent`; cycles are found when the inventory is first queried.
  Status addChild(size_t parent, size_t child, const SourceLine& where);
  Status addHost(size_t group, std::string_view name, const SourceLine& where, const Vars& vars);
  void setGroupVar(size_t group, const std::string& key, Var var);
  bool defined(size_t group) const { return groups_[group].defined; }
  const std::string& groupName(size_t group) const { return groups_[group].name; }

 private:
  struct Host {
    std::string name;     // what patterns match
    std::string display;  // Target::name
    // Set for -H/-f targets, which carry their own address and perhaps port.
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    Vars vars;
    std::vector<size_t> groups;
    SourceLine where;
  };
  struct Edge {
    size_t group;
    SourceLine where;
  };
  struct Group {
    std::string name;
    bool defined = false;
    std::vector<Edge> parents;
    std::vector<size_t> children;
    std::vector<size_t> hosts;
    Vars vars;
    SourceLine where;
  };

  size_t allGroup();
  size_t ungroupedGroup();
  Status addTarget(std::string_view text, uint16_t default_port, const std::string& prefix);
  Status addTargetText(std::string_view text, std::string_view source, uint16_t default_port);
  void joinGroup(size_t host, size_t group);
  // Checks cycles and depth and computes every group's depth below `all`.
  Status finish();
  Result<int> depthOf(size_t group, int level, std::vector<int>& state);
  // The hosts a group holds with its descendants, in inventory order.
  std::vector<size_t> groupHosts(const std::vector<size_t>& groups) const;
  Result<std::vector<size_t>> matchPart(std::string_view part) const;
  // Whether group `a`'s variables override group `b`'s (-1: no group).
  bool outranks(long a, long b) const;
  long bestGroupFor(size_t group, const std::string& key, std::vector<long>& memo) const;
  const Var* effectiveVar(size_t host, const std::string& key) const;
  Result<Target> resolve(size_t host, uint16_t default_port) const;

  std::vector<Host> hosts_;
  // Inventory hosts by name (-H/-f targets are not merged by name).
  std::unordered_map<std::string, size_t> host_index_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, size_t> group_index_;
  static uint64_t pairKey(size_t a, size_t b) { return uint64_t(a) << 32 | uint64_t(b); }

  // (host, group) memberships and (parent, child) edges already made.
  std::unordered_set<uint64_t> memberships_;
  std::unordered_set<uint64_t> edges_;
  std::vector<int> depth_;
  bool finished_ = false;
  // Per variable name, per group: the group whose value of it applies there (see
  // bestGroupFor). Filled by queries, dropped by finish().
  mutable std::map<std::string, std::vector<long>> best_group_;
};

}  // namespace vorrel::ctl
