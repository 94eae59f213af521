#pragma once

// Addresses and host ranges as the operator writes them: a target ("host", "host:port",
// "[v6]:port"), host names and IP literals, ports, and inventory host ranges ("web[01:03]").
// Plain parsing; no network. Uses base only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::ctl {

// An inventory host entry, ranges included.
inline constexpr size_t kMaxHostNameBytes = 1024;
// The most hosts one inventory may hold.
inline constexpr size_t kMaxInventoryHosts = 200000;

// One host to act on.
struct Target {
  // As the operator wrote it (-H, -f), or the inventory host name.
  std::string name;
  // The address to connect to: a host name, an IPv4 address or an IPv6 address (no brackets).
  std::string host;
  uint16_t port = 0;

  bool operator==(const Target&) const = default;
};

// One target as -H takes it: "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6
// address. `name` of the result is `text` as written.
Result<Target> ParseTarget(std::string_view text, uint16_t default_port);

// ParseTarget, also telling through `explicit_port` whether the text gave a port of its own.
Result<Target> ParseTargetPort(std::string_view text, uint16_t default_port, bool* explicit_port);

// Expands the host ranges of an inventory host name: "web[01:03]" gives web01, web02, web03
// (zero padding kept when the start has it), "db-[a:c]" gives db-a, db-b, db-c, and
// "[start:end:step]" steps. A name without brackets is returned alone. At most `max_hosts`.
Result<std::vector<std::string>> ExpandHostRange(std::string_view name,
                                                 size_t max_hosts = kMaxInventoryHosts);

// The items of a comma list, each without white space at either end; empty items are dropped
// ("a, b,,c," gives a, b, c).
std::vector<std::string_view> CommaItems(std::string_view list);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);
// Whether `s` is an IPv6 address, optionally with a zone ("fe80::1%eth0").
bool IsIpv6Address(std::string_view s);
// Host names: DNS labels of letters, digits, '-' and '_', separated by dots.
bool IsHostName(std::string_view s);
// A host name or an IPv6 address.
bool IsAddress(std::string_view s);
// The form two spellings of one address share: IP addresses in their canonical text, names in
// lower case.
std::string AddressKey(const std::string& host);
// A port from 1 to 65535 in decimal digits.
Result<uint16_t> ParsePort(std::string_view digits);
// Whether `s` is one or more ASCII digits.
bool IsDigits(std::string_view s);

}  // namespace vorrel::ctl
