#pragma once

// The daemon's call hook (rpc/call_hook.h), installed when an access policy or an audit file is
// configured: the policy in force decides every call (on its method, and on the program, unit
// or path the handler names through the call's note), and the audit file gets one line per
// call when it ends. While the audit file cannot be written, calls are refused.
//
// A connection binds the policy to its caller at its first call and binds it again at the first
// call after the policy in force has been replaced, so a reloaded policy decides every call
// that starts after the swap, on connections opened before it too; a call already running
// keeps the decision it had.
//
// Thread-safety: Connect from any thread; what it returns as rpc/call_hook.h says.

#include <memory>

#include "access/policy_holder.h"
#include "audit/audit.h"
#include "rpc/call_hook.h"

namespace vorrel::serve {

class CallGuard final : public rpc::CallHook {
 public:
  // `policy` (null: calls are not checked) and `audit` (null: not recorded) outlive the guard
  // and every connection it watches.
  CallGuard(const access::PolicyHolder* policy, audit::AuditLog* audit)
      : policy_(policy), audit_(audit) {}

  // Implements rpc::CallHook.
  std::unique_ptr<rpc::ConnectionWatch> Connect(const PeerIdentity* peer) override;

 private:
  const access::PolicyHolder* const policy_;
  audit::AuditLog* const audit_;
};

}  // namespace vorrel::serve
