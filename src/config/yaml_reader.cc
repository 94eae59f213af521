#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "config/readers.h"

namespace vorrel::config {

namespace {

constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> boolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+. A leading zero does not
// make a decimal octal. The result is nullopt for other texts and for values outside int64
// (a decimal one then still reads as a float, the next rule that matches it).
std::optional<int64_t> intWord(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    digits = s.substr(2);
    if (!allOf(digits, [](char c) { return c >= '0' && c <= '7'; })) return std::nullopt;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    base = 16;
    digits = s.substr(2);
    if (!allOf(digits, isHexDigit)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!allOf(digits, isDigit)) return std::nullopt;
  }
  // Read the magnitude unsigned so that the most negative int64 still fits.
  uint64_t magnitude = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Floats of the core schema: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and
// [-+]?(\.inf|\.Inf|\.INF), \.nan|\.NaN|\.NAN. Values beyond the range of a double are
// nullopt (they stay texts).
std::optional<double> floatWord(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++frac_digits;
    // "1." is a float, "." and ".e1" are not.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), d);
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -d : d;
}

Value intValue(int64_t n) { return Value(Integer{n, /*nonzero_is_true=*/true}); }

// A plain (untagged, unquoted) scalar by the core schema.
std::optional<Value> resolvePlain(const std::string& s) {
  if (isNullWord(s)) return std::nullopt;
  if (auto b = boolWord(s)) return Value(*b);
  if (auto n = intWord(s)) return intValue(*n);
  if (auto d = floatWord(s)) return Value(*d);
  return Value(s);
}

// Spends a part of the budget that keeps aliases from multiplying the document: without
// aliases a document has fewer nodes and scalar bytes than the text has bytes.
struct Budget {
  size_t nodes;
  size_t bytes;
  bool Spend(size_t scalar_bytes) {
    if (nodes == 0 || scalar_bytes > bytes) return false;
    --nodes;
    bytes -= scalar_bytes;
    return true;
  }
};

// nullopt for a null, which the caller leaves out.
Result<std::optional<Value>> convertNode(const YAML::Node& node, int depth, Budget& budget);

Result<Table> convertMap(const YAML::Node& node, int depth, Budget& budget) {
  Table out;
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Dereference into a named pair: "it->first" would refer into a temporary proxy.
    const auto entry = *it;
    const YAML::Node& key = entry.first;
    std::string name;
    if (key.IsScalar()) {
      name = key.Scalar();
    } else if (!key.IsNull()) {
      return Error("a mapping key is not a scalar");
    }
    if (!budget.Spend(name.size())) return Error("aliases expand the document too much");
    auto value = convertNode(entry.second, depth + 1, budget);
    if (!value.ok()) return std::move(value).error();
    // Duplicate keys load without complaint; the later one wins, as with keys differing in
    // case.
    if (value->has_value()) PutLowercased(out, name, std::move(**value));
  }
  return out;
}

Result<std::optional<Value>> convertScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  // "?" marks a plain scalar, "!" a quoted or block one; any other local tag is kept as text.
  if (tag == "?") return resolvePlain(s);
  if (tag == kTagInt) {
    if (auto n = intWord(s)) return std::optional<Value>(intValue(*n));
    return Error("cannot read " + s + " as !!int");
  }
  if (tag == kTagFloat) {
    if (auto d = floatWord(s)) return std::optional<Value>(Value(*d));
    return Error("cannot read " + s + " as !!float");
  }
  if (tag == kTagBool) {
    if (auto b = boolWord(s)) return std::optional<Value>(Value(*b));
    return Error("cannot read " + s + " as !!bool");
  }
  if (tag == kTagNull) {
    if (isNullWord(s)) return std::optional<Value>();
    return Error("cannot read " + s + " as !!null");
  }
  return std::optional<Value>(Value(s));  // "!", !!str and tags of the file's own
}

Result<std::optional<Value>> convertNode(const YAML::Node& node, int depth, Budget& budget) {
  // Aliases can make the node graph cyclic (&a [*a]); the depth bound also ends those.
  if (depth > kMaxNesting) return Error("values nested too deeply");
  switch (node.Type()) {
    case YAML::NodeType::Null:
      if (!budget.Spend(0)) return Error("aliases expand the document too much");
      return std::optional<Value>();
    case YAML::NodeType::Scalar:
      if (!budget.Spend(node.Scalar().size())) {
        return Error("aliases expand the document too much");
      }
      return convertScalar(node);
    case YAML::NodeType::Sequence: {
      if (!budget.Spend(0)) return Error("aliases expand the document too much");
      List list;
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node element = *it;
        auto value = convertNode(element, depth + 1, budget);
        if (!value.ok()) return std::move(value).error();
        if (value->has_value()) list.push_back(std::move(**value));
      }
      return std::optional<Value>(Value(std::move(list)));
    }
    case YAML::NodeType::Map: {
      if (!budget.Spend(0)) return Error("aliases expand the document too much");
      auto table = convertMap(node, depth, budget);
      if (!table.ok()) return std::move(table).error();
      return std::optional<Value>(Value(std::move(*table)));
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return Error("undefined YAML node");
}

}  // namespace

Result<Table> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return Table();
    if (!root.IsMap()) return Error("the top level is not a mapping");
    Budget budget{text.size() + 1024, 2 * text.size() + 1024};
    return convertMap(root, 0, budget);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

}  // namespace vorrel::config
