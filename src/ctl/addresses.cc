#include "ctl/addresses.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ip.h"
#include "base/strings.h"

namespace vorrel::ctl {

std::vector<std::string_view> CommaItems(std::string_view list) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = TrimSpace(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool IsDigits(std::string_view s) { return !s.empty() && IsAsciiDigits(s); }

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
  return IsIpv6Literal(s.substr(0, pct));
}

// Host names: DNS labels of letters, digits, '-' and '_', separated by dots.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return s.front() != '.' && s.front() != '-';
}

bool IsAddress(std::string_view s) { return IsHostName(s) || IsIpv6Address(s); }

// The form two spellings of one address share: IP addresses in their canonical text, names in
// lower case.
std::string AddressKey(const std::string& host) {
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
  return AsciiLower(host);
}

Result<uint16_t> ParsePort(std::string_view digits) {
  const int n = IsDigits(digits) && digits.size() <= 5 ? std::stoi(std::string(digits)) : 0;
  if (n < 1 || n > 65535) {
    return Error("port " + Quote(digits) + " is not a number from 1 to 65535");
  }
  return static_cast<uint16_t>(n);
}

// ParseTarget, also telling whether the text gave a port of its own.
Result<Target> ParseTargetPort(std::string_view text, uint16_t default_port, bool* explicit_port) {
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
      Result<uint16_t> port = ParsePort(rest.substr(1));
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
    Result<uint16_t> port = ParsePort(t.substr(c + 1));
    if (!port.ok()) return std::move(port).error();
    target.port = *port;
    *explicit_port = true;
  }
  if (!IsHostName(host)) return Error(Quote(host) + " is not a valid host name or IP address");
  target.host = std::string(host);
  return target;
}

Result<Target> ParseTarget(std::string_view text, uint16_t default_port) {
  bool explicit_port = false;
  return ParseTargetPort(text, default_port, &explicit_port);
}

namespace {

// The items of one range "[start:end]" or "[start:end:step]" (`range` is what stands between
// the brackets); `name` is the whole host name, for error texts.
Result<std::vector<std::string>> rangeItems(std::string_view range, std::string_view name,
                                            size_t max_hosts) {
  std::vector<std::string_view> fields;
  for (size_t pos = 0;;) {
    size_t c = range.find(':', pos);
    fields.push_back(
        range.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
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
    if (!IsDigits(fields[2]) || fields[2].size() > 9 || std::stoull(std::string(fields[2])) == 0) {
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
  if (!IsDigits(beg) || !IsDigits(end)) {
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

}  // namespace vorrel::ctl
