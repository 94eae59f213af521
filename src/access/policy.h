#pragma once

// The access policy: which callers may call which methods, and on which programs, units and
// paths. A policy file is TOML, a list of allow rules:
//
//     [[allow]]
//     identities = ["cn:ops-*"]     # cn:GLOB, san:GLOB, sha256:HEX, or "*"
//     methods = ["*"]               # method names (RunCommand, ServiceStart, ...) or globs
//
//     [[allow]]
//     identities = ["cn:monitor"]
//     methods = ["ServiceStatus", "Info", "RunCommand", "Exec"]
//     programs = ["/usr/bin/uptime", "/usr/bin/df"]
//
// A call is allowed when one rule matches the caller's identity and the method and, where the
// rule lists `programs` (RunCommand, Exec), `services` (ServiceStart, ServiceStop,
// ServiceRestart, ServiceStatus) or `paths` (PutFile, GetFile), the call's subject too. Every
// other call is denied: with a policy in force nothing is allowed unless a rule says so.
//
// Globs are fnmatch(3) patterns. Programs and paths are matched with FNM_PATHNAME and
// FNM_PERIOD: "*" stays within one path component and does not match a leading dot, so
// "/srv/www/*" neither reaches "/srv/www/a/b" nor "/srv/www/.ssh". Method names, common names,
// SANs and unit names are matched without flags (they hold no path components). A unit glob
// is tried on the name as the request gives it and on that name with ".service" appended (the
// unit the daemon acts on), so "nginx" and "nginx.service" both allow nginx.service. A program
// or path that is not a clean absolute path (relative, or with ".", ".." or empty components)
// matches no list: a glob must not be walked around by "/srv/www/../../etc/shadow".
//
// A Policy is immutable once built; Decide is safe from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel::access {

// The code of a denied call's error.
inline constexpr uint64_t kPermissionDeniedCode = 7;

// The caller as its verified client certificate names it.
struct Identity {
  std::string common_name;
  // SHA-256 of the certificate's DER, lower-case hex.
  std::string fingerprint;
  // The subject alternative names (DNS names, IP addresses, ...) as text.
  std::vector<std::string> sans;
};

class Policy : public std::enable_shared_from_this<Policy> {
 public:
  // One [[allow]] entry; defined in policy.cc only.
  struct Rule;

  // The rules of a policy that apply to one caller: bound once per connection (the identity
  // does not change during one), so that each call checks only the method and subject
  // against the few rules naming that caller. Holds its policy; a copyable value, safe from
  // any thread.
  class Caller {
   public:
    Caller() = default;
    // As Policy::Decide for the bound identity.
    Status Decide(std::string_view method, std::string_view subject) const;

   private:
    friend class Policy;
    std::shared_ptr<const Policy> policy_;
    // The rules whose identities match the caller, in file order; owned by policy_.
    std::vector<const Rule*> rules_;
    // The caller as a denial names it: "cn:NAME", "sha256:HEX" or "a caller without a
    // certificate".
    std::string who_;
  };

  // Parses a policy text. Errors name the place as "NAME:LINE: what" (NAME is `name`, the
  // file's path): a TOML syntax error, a key that is not one of the rule's fields, a value of
  // the wrong type, an identity of no known form, a rule without identities or methods.
  static Result<std::shared_ptr<const Policy>> Parse(std::string_view text,
                                                     const std::string& name);
  // Reads the file at `path` (bounded, a regular file only) and parses it.
  static Result<std::shared_ptr<const Policy>> Load(const std::string& path);

  ~Policy();
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // Decides one call, as ForCaller(identity).Decide(method, subject). `identity` is null
  // where the caller has none (the insecure configuration): then only rules with the
  // identity "*" apply. `method` is the method name ("RunCommand"); `subject` is the call's program
  // (absolute, after the PATH lookup), unit name (as the request names it) or path, or empty for
  // methods without one. A denial is an error of code 7 whose text begins "permission denied: " and
  // names the method and what did not match.
  Status Decide(const Identity* identity, std::string_view method, std::string_view subject) const;

  // Binds the rules that apply to `identity` (null: no identity), for deciding the calls of
  // one connection.
  Caller ForCaller(const Identity* identity) const;

  size_t rule_count() const;

 private:
  explicit Policy(std::vector<Rule> rules);
  std::vector<Rule> rules_;
};

using PolicyPtr = std::shared_ptr<const Policy>;

// Whether calls of `method` are decided on a subject (a program, a unit or a path) as well as
// on the method: RunCommand, Exec, the four Service* methods, PutFile and GetFile.
bool HasSubject(std::string_view method);

}  // namespace vorrel::access
