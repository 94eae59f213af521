#include "access/policy.h"

#include <fnmatch.h>
#include <toml++/toml.h>

#include <exception>
#include <optional>
#include <utility>

#include "base/file.h"
#include "config/readers.h"
#include "config/value.h"

namespace vorrel::access {
namespace {

// A policy is some KiB; the bound keeps a path naming a device or a huge file from filling
// memory.
constexpr size_t kMaxPolicyMiB = 4;

enum class SubjectKind { kNone, kProgram, kService, kPath };

SubjectKind subjectKindOf(std::string_view method) {
  if (method == "RunCommand" || method == "Exec") return SubjectKind::kProgram;
  if (method == "ServiceStart" || method == "ServiceStop" || method == "ServiceRestart" ||
      method == "ServiceStatus") {
    return SubjectKind::kService;
  }
  if (method == "PutFile" || method == "GetFile") return SubjectKind::kPath;
  return SubjectKind::kNone;
}

// One glob. Patterns without glob characters (the common case: "/usr/bin/df", "monitor") are
// compared as texts, and those whose only glob character is one final "*" ("ops-*",
// "/opt/checks/*") as prefixes, which keeps a policy of many rules cheap per call; the rest
// go to fnmatch.
class Glob {
 public:
  Glob(std::string text, int flags) : text_(std::move(text)), flags_(flags) {
    size_t meta = text_.find_first_of("*?[\\");
    if (meta == std::string::npos) {
      form_ = Form::kLiteral;
    } else if (meta + 1 == text_.size() && text_[meta] == '*') {
      form_ = Form::kPrefix;
      prefix_ = text_.substr(0, meta);
    }
  }

  // `s` must not hold a NUL (fnmatch stops there); callers pass NUL-free texts only.
  bool Match(const std::string& s) const {
    switch (form_) {
      case Form::kLiteral:
        return s == text_;
      case Form::kPrefix: {
        if (!s.starts_with(prefix_)) return false;
        if ((flags_ & FNM_PATHNAME) == 0) return true;
        std::string_view rest = std::string_view(s).substr(prefix_.size());
        // As fnmatch: "*" crosses no "/", and skips a dot that starts a component.
        if (rest.find('/') != std::string_view::npos) return false;
        bool at_component = prefix_.empty() || prefix_.back() == '/';
        return !((flags_ & FNM_PERIOD) != 0 && at_component && rest.starts_with('.'));
      }
      case Form::kGlob:
        break;
    }
    return ::fnmatch(text_.c_str(), s.c_str(), flags_) == 0;
  }

 private:
  enum class Form { kLiteral, kPrefix, kGlob };
  std::string text_;
  int flags_;
  Form form_ = Form::kGlob;
  std::string prefix_;
};

constexpr int kPathFlags = FNM_PATHNAME | FNM_PERIOD;

struct IdentityPattern {
  enum class Kind { kAny, kCommonName, kSan, kFingerprint } kind;
  Glob glob;
  // For kFingerprint: 64 lower-case hex digits.
  std::string fingerprint;
};

bool matchesIdentity(const IdentityPattern& p, const Identity* id) {
  if (p.kind == IdentityPattern::Kind::kAny) return true;
  if (id == nullptr) return false;
  switch (p.kind) {
    case IdentityPattern::Kind::kCommonName:
      return p.glob.Match(id->common_name);
    case IdentityPattern::Kind::kSan:
      for (const std::string& san : id->sans) {
        if (p.glob.Match(san)) return true;
      }
      return false;
    case IdentityPattern::Kind::kFingerprint:
      return id->fingerprint == p.fingerprint;
    case IdentityPattern::Kind::kAny:
      break;
  }
  return true;
}

// Whether `path` is absolute with no empty, "." or ".." component, and holds no NUL.
bool isCleanAbsolute(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

std::string describe(const Identity* id) {
  if (id == nullptr) return "a caller without a certificate";
  if (!id->common_name.empty()) return "cn:" + id->common_name;
  return "sha256:" + id->fingerprint;
}

std::string lineOf(const std::string& name, const toml::source_region& at) {
  return name + ":" + std::to_string(at.begin.line);
}

Error at(const std::string& name, const toml::source_region& where, std::string_view what) {
  return Error(lineOf(name, where) + ": " + std::string(what));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

struct Policy::Rule {
  std::vector<IdentityPattern> identities;
  std::vector<Glob> methods;
  std::optional<std::vector<Glob>> programs;
  std::optional<std::vector<Glob>> services;
  std::optional<std::vector<Glob>> paths;

  const std::optional<std::vector<Glob>>* listFor(SubjectKind kind) const {
    switch (kind) {
      case SubjectKind::kProgram:
        return &programs;
      case SubjectKind::kService:
        return &services;
      case SubjectKind::kPath:
        return &paths;
      case SubjectKind::kNone:
        break;
    }
    return nullptr;
  }
};

namespace {

// The strings of an array of strings, each with its line; a wrong type is an error.
Result<std::vector<std::pair<std::string, toml::source_region>>> stringList(
    const std::string& name, std::string_view key, const toml::node& node) {
  const toml::array* arr = node.as_array();
  if (arr == nullptr) return at(name, node.source(), std::string(key) + " must be a list of texts");
  std::vector<std::pair<std::string, toml::source_region>> out;
  for (const toml::node& item : *arr) {
    const toml::value<std::string>* s = item.as_string();
    if (s == nullptr) {
      return at(name, item.source(), std::string(key) + " must be a list of texts");
    }
    if (s->get().find('\0') != std::string::npos) {
      return at(name, item.source(), std::string(key) + " must not hold a NUL character");
    }
    out.emplace_back(s->get(), item.source());
  }
  return out;
}

Result<IdentityPattern> parseIdentity(const std::string& name, const std::string& text,
                                      const toml::source_region& where) {
  using Kind = IdentityPattern::Kind;
  if (text == "*") return IdentityPattern{Kind::kAny, Glob("*", 0), ""};
  if (text.starts_with("cn:") && text.size() > 3) {
    return IdentityPattern{Kind::kCommonName, Glob(text.substr(3), 0), ""};
  }
  if (text.starts_with("san:") && text.size() > 4) {
    return IdentityPattern{Kind::kSan, Glob(text.substr(4), 0), ""};
  }
  if (text.starts_with("sha256:")) {
    // Fingerprints are often copied with colons between the bytes, or in capitals.
    std::string hex;
    for (char c : text.substr(7)) {
      if (c == ':') continue;
      hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    bool ok = hex.size() == 64;
    for (char c : hex) ok = ok && isHex(c);
    if (ok) return IdentityPattern{Kind::kFingerprint, Glob("", 0), std::move(hex)};
    return at(name, where, "identity \"" + text + "\": sha256: needs 64 hex digits");
  }
  return at(name, where,
            "identity \"" + text + "\" is none of \"*\", cn:GLOB, san:GLOB, sha256:HEX");
}

Result<Policy::Rule> parseRule(const std::string& name, const toml::table& table) {
  Policy::Rule rule;
  bool has_identities = false;
  bool has_methods = false;
  for (const auto& [key, node] : table) {
    const std::string_view k = key.str();
    if (k == "identities") {
      auto items = stringList(name, k, node);
      if (!items.ok()) return std::move(items).error();
      for (auto& [text, where] : *items) {
        auto id = parseIdentity(name, text, where);
        if (!id.ok()) return std::move(id).error();
        rule.identities.push_back(std::move(*id));
      }
      has_identities = true;
    } else if (k == "methods") {
      auto items = stringList(name, k, node);
      if (!items.ok()) return std::move(items).error();
      for (auto& [text, where] : *items) rule.methods.emplace_back(std::move(text), 0);
      has_methods = true;
    } else if (k == "programs" || k == "paths") {
      auto items = stringList(name, k, node);
      if (!items.ok()) return std::move(items).error();
      std::vector<Glob> globs;
      for (auto& [text, where] : *items) {
        if (text.empty() || text[0] != '/') {
          return at(name, where,
                    std::string(k) + " entry \"" + text + "\" is not an absolute path");
        }
        globs.emplace_back(std::move(text), kPathFlags);
      }
      (k == "programs" ? rule.programs : rule.paths) = std::move(globs);
    } else if (k == "services") {
      auto items = stringList(name, k, node);
      if (!items.ok()) return std::move(items).error();
      std::vector<Glob> globs;
      for (auto& [text, where] : *items) globs.emplace_back(std::move(text), 0);
      rule.services = std::move(globs);
    } else {
      return at(name, key.source(), "unknown field \"" + std::string(k) + "\" in [[allow]]");
    }
  }
  if (!has_identities || rule.identities.empty()) {
    return at(name, table.source(), "[[allow]] needs a non-empty identities list");
  }
  if (!has_methods || rule.methods.empty()) {
    return at(name, table.source(), "[[allow]] needs a non-empty methods list");
  }
  return rule;
}

}  // namespace

Policy::Policy(std::vector<Rule> rules) : rules_(std::move(rules)) {}
Policy::~Policy() = default;

size_t Policy::rule_count() const { return rules_.size(); }

Result<PolicyPtr> Policy::Parse(std::string_view text, const std::string& name) {
  if (config::LongestDottedChain(text) >= static_cast<size_t>(config::kMaxNesting)) {
    return Error(name + ": dotted keys nested too deeply");
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return at(name, e.source(), e.description());
  } catch (const std::exception& e) {
    return Error(name + ": " + e.what());
  }
  std::vector<Rule> rules;
  try {
    for (const auto& [key, node] : root) {
      if (key.str() != "allow") {
        return at(name, key.source(), "unknown field \"" + std::string(key.str()) + "\"");
      }
      const toml::array* arr = node.as_array();
      if (arr == nullptr || !arr->is_array_of_tables()) {
        return at(name, node.source(), "allow must be written as [[allow]] tables");
      }
      for (const toml::node& item : *arr) {
        auto rule = parseRule(name, *item.as_table());
        if (!rule.ok()) return std::move(rule).error();
        rules.push_back(std::move(*rule));
      }
    }
  } catch (const std::exception& e) {
    return Error(name + ": " + e.what());
  }
  return PolicyPtr(new Policy(std::move(rules)));
}

bool HasSubject(std::string_view method) { return subjectKindOf(method) != SubjectKind::kNone; }

Result<PolicyPtr> Policy::Load(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxPolicyMiB);
  if (!text.ok()) return std::move(text).error();
  return Parse(*text, path);
}

Policy::Caller Policy::ForCaller(const Identity* identity) const {
  Caller caller;
  caller.policy_ = shared_from_this();
  caller.who_ = describe(identity);
  for (const Rule& rule : rules_) {
    for (const IdentityPattern& p : rule.identities) {
      if (matchesIdentity(p, identity)) {
        caller.rules_.push_back(&rule);
        break;
      }
    }
  }
  return caller;
}

Status Policy::Decide(const Identity* identity, std::string_view method,
                      std::string_view subject) const {
  return ForCaller(identity).Decide(method, subject);
}

Status Policy::Caller::Decide(std::string_view method, std::string_view subject) const {
  const SubjectKind kind = subjectKindOf(method);
  // fnmatch needs NUL-terminated texts; made once per call, not per rule.
  const std::string method_text(method);
  const std::string subject_text(subject);
  const bool clean = kind == SubjectKind::kService ? subject.find('\0') == std::string_view::npos
                                                   : isCleanAbsolute(subject);
  std::string unit_text;
  if (kind == SubjectKind::kService) unit_text = subject_text + ".service";

  bool method_matched = false;
  for (const Rule* rule : rules_) {
    bool method_ok = false;
    for (const Glob& g : rule->methods) {
      if (g.Match(method_text)) {
        method_ok = true;
        break;
      }
    }
    if (!method_ok) continue;
    method_matched = true;
    const std::optional<std::vector<Glob>>* list = rule->listFor(kind);
    if (list == nullptr || !list->has_value()) return OkStatus();
    if (!clean) continue;
    for (const Glob& g : **list) {
      if (g.Match(subject_text)) return OkStatus();
      if (kind == SubjectKind::kService && g.Match(unit_text)) return OkStatus();
    }
  }

  std::string text = "permission denied: " + method_text + ": ";
  if (method_matched) {
    switch (kind) {
      case SubjectKind::kProgram:
        text += "program \"" + subject_text + "\" is not among the programs allowed to ";
        break;
      case SubjectKind::kService:
        text += "unit \"" + subject_text + "\" is not among the services allowed to ";
        break;
      case SubjectKind::kPath:
        text += "path \"" + subject_text + "\" is not among the paths allowed to ";
        break;
      case SubjectKind::kNone:
        break;
    }
    text += who_;
  } else if (!rules_.empty()) {
    text += "method not allowed for " + who_;
  } else {
    text += "no allow rule for " + who_;
  }
  return Error::Coded(std::move(text), kPermissionDeniedCode);
}

}  // namespace vorrel::access
