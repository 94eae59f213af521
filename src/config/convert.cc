#include "config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/numbers.h"

namespace vorrel::config {

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";

  // Scientific form with the fewest digits that round-trip ("1.25e-07", "0e+00"); the digits
  // are then placed around the decimal point by the exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = e == std::string_view::npos ? "0" : s.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  // The value is 0.<digits> times ten to the power `point`.
  long point = static_cast<long>(exp) + 1;
  long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string ValueToString(const std::optional<Value>& value) {
  if (!value) return "";
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Integer>) {
          return std::to_string(x.value);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(x);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return x.text;
        } else {
          return "";  // tables and lists
        }
      },
      value->v);
}

bool ValueToBool(const std::optional<Value>& value) {
  if (!value) return false;
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return ParseBool(x).value_or(false);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, Integer>) {
          return x.nonzero_is_true && x.value != 0;
        } else {
          return false;  // floats, date-times, tables, lists
        }
      },
      value->v);
}

int64_t ValueToInt(const std::optional<Value>& value) {
  if (!value) return 0;
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto r = ParseInt(x);
          return r.ok() ? *r : 0;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_same_v<T, Integer>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, double>) {
          // Truncation toward zero; outside the range of int64 the conversion itself would be
          // undefined, so those saturate and NaN reads as 0.
          if (std::isnan(x)) return 0;
          constexpr double kTwo63 = 9223372036854775808.0;
          if (x >= kTwo63) return std::numeric_limits<int64_t>::max();
          if (x <= -kTwo63) return std::numeric_limits<int64_t>::min();
          return static_cast<int64_t>(x);
        } else {
          return 0;  // date-times, tables, lists
        }
      },
      value->v);
}

}  // namespace vorrel::config
