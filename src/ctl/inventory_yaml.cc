#include <exception>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/strings.h"
#include "ctl/inventory_readers.h"

namespace vorrel::ctl {

namespace {

// Walks the document once. The budget keeps aliases from multiplying the work: without them a
// document has fewer nodes than its text has bytes.
class YamlWalker {
 public:
  YamlWalker(Inventory& inv, std::string source, size_t budget)
      : inv_(inv), source_(std::move(source)), budget_(budget) {}

  Status Top(const YAML::Node& root) {
    if (root.IsNull()) return OkStatus();
    if (!root.IsMap()) return Error(at(root) + "the top level is not a mapping of groups");
    for (auto it = root.begin(); it != root.end(); ++it) {
      const auto entry = *it;
      VORREL_RETURN_IF_ERROR(groupEntry(entry.first, entry.second, std::nullopt, 1));
    }
    return OkStatus();
  }

 private:
  std::string at(const YAML::Node& node) const {
    const int line = node.Mark().line;
    return SourceLine{source_, line >= 0 ? line + 1 : 0}.Prefix();
  }
  SourceLine where(const YAML::Node& node) const {
    const int line = node.Mark().line;
    return SourceLine{source_, line >= 0 ? line + 1 : 0};
  }
  Status spend(const YAML::Node& node) {
    if (budget_ == 0) return Error(at(node) + "aliases expand the inventory too much");
    --budget_;
    return OkStatus();
  }
  Result<std::string> keyText(const YAML::Node& key, const char* what) {
    if (!key.IsScalar()) return Error(at(key) + what + " is not a plain name");
    return key.Scalar();
  }

  Result<Inventory::Vars> vars(const YAML::Node& node, const std::string& owner) {
    Inventory::Vars out;
    if (node.IsNull()) return out;
    if (!node.IsMap()) return Error(at(node) + "the vars of " + owner + " are not a mapping");
    for (auto it = node.begin(); it != node.end(); ++it) {
      const auto entry = *it;
      VORREL_RETURN_IF_ERROR(spend(entry.first));
      Result<std::string> key = keyText(entry.first, "a variable name");
      if (!key.ok()) return std::move(key).error();
      const YAML::Node& v = entry.second;
      out[*key] = Inventory::Var{v.IsScalar() ? v.Scalar() : "", v.IsScalar() || v.IsNull(),
                                 where(entry.first)};
    }
    return out;
  }

  Status groupEntry(const YAML::Node& key, const YAML::Node& body, std::optional<size_t> parent,
                    int depth) {
    VORREL_RETURN_IF_ERROR(spend(key));
    if (depth > kMaxGroupDepth) {
      return Error(at(key) + "groups nested more than " + std::to_string(kMaxGroupDepth) +
                   " deep");
    }
    Result<std::string> name = keyText(key, "a group name");
    if (!name.ok()) return std::move(name).error();
    Result<size_t> g = inv_.group(*name, where(key), true);
    if (!g.ok()) return std::move(g).error();
    if (parent) VORREL_RETURN_IF_ERROR(inv_.addChild(*parent, *g, where(key)));
    if (body.IsNull()) return OkStatus();
    if (!body.IsMap()) {
      return Error(at(key) + "the group " + Quote(*name) +
                   " is not a mapping of \"hosts\", \"children\" and \"vars\"");
    }
    for (auto it = body.begin(); it != body.end(); ++it) {
      const auto entry = *it;
      VORREL_RETURN_IF_ERROR(spend(entry.first));
      Result<std::string> section = keyText(entry.first, "a group key");
      if (!section.ok()) return std::move(section).error();
      const YAML::Node& value = entry.second;
      if (*section == "vars") {
        Result<Inventory::Vars> vs = vars(value, "the group " + Quote(*name));
        if (!vs.ok()) return std::move(vs).error();
        for (auto& [k, v] : *vs) inv_.setGroupVar(*g, k, std::move(v));
      } else if (*section == "hosts") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          return Error(at(entry.first) + "the hosts of the group " + Quote(*name) +
                       " are not a mapping (write \"host:\" on a line of its own, not \"- host\")");
        }
        for (auto h = value.begin(); h != value.end(); ++h) {
          const auto host = *h;
          VORREL_RETURN_IF_ERROR(spend(host.first));
          Result<std::string> entry_name = keyText(host.first, "a host name");
          if (!entry_name.ok()) return std::move(entry_name).error();
          Result<Inventory::Vars> vs = vars(host.second, "the host " + Quote(*entry_name));
          if (!vs.ok()) return std::move(vs).error();
          Result<std::vector<std::string>> names = InventoryHostNames(*entry_name);
          if (!names.ok()) return Error(at(host.first) + names.error().text());
          for (const std::string& n : *names) {
            VORREL_RETURN_IF_ERROR(inv_.addHost(*g, n, where(host.first), *vs));
          }
        }
      } else if (*section == "children") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          return Error(at(entry.first) + "the children of the group " + Quote(*name) +
                       " are not a mapping of groups");
        }
        for (auto c = value.begin(); c != value.end(); ++c) {
          const auto child = *c;
          VORREL_RETURN_IF_ERROR(groupEntry(child.first, child.second, *g, depth + 1));
        }
      } else {
        return Error(at(entry.first) + "the group " + Quote(*name) + " has the key " +
                     Quote(*section) + "; only \"hosts\", \"children\" and \"vars\" are valid");
      }
    }
    return OkStatus();
  }

  Inventory& inv_;
  const std::string source_;
  size_t budget_;
};

}  // namespace

Status ReadYamlInventory(Inventory& inv, std::string_view text, std::string_view source) {
  const std::string name(source);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    const int line = e.mark.line;
    return Error(SourceLine{name, line >= 0 ? line + 1 : 0}.Prefix() + e.msg);
  } catch (const std::exception& e) {
    return Error(name + ": " + e.what());
  }
  try {
    YamlWalker walker(inv, name, text.size() + 1024);
    return walker.Top(root);
  } catch (const YAML::Exception& e) {
    const int line = e.mark.line;
    return Error(SourceLine{name, line >= 0 ? line + 1 : 0}.Prefix() + e.msg);
  }
}

}  // namespace vorrel::ctl
