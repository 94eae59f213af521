#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace vorrel {

namespace {

bool parses(int family, std::string_view text) {
  // inet_pton reads a C string: a NUL inside would end the text early.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(family, s.c_str(), buf) == 1;
}

}  // namespace

bool IsIpLiteral(std::string_view text) {
  return parses(AF_INET, text) || parses(AF_INET6, text);
}

bool IsIpv6Literal(std::string_view text) { return parses(AF_INET6, text); }

}  // namespace vorrel
