#pragma once

// IP address literals as the system's own parser reads them (inet_pton): the one check for
// "is this text an address rather than a name", for connecting, verifying and certificates.

#include <string_view>

namespace vorrel {

// Whether `text` is an IPv4 address in dotted decimal or an IPv6 address (no brackets, no
// zone).
bool IsIpLiteral(std::string_view text);
// Whether `text` is an IPv6 address (no brackets, no zone).
bool IsIpv6Literal(std::string_view text);

}  // namespace vorrel
