#include "serve/call_guard.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/peer.h"

namespace vorrel::serve {
namespace {

// The method name of a method path: what follows its last "/" ("RunCommand" of
// "/vorrel.Vorrel/RunCommand").
std::string_view methodName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The rules of the policy in force that apply to one caller.
using BoundRules = std::shared_ptr<const access::Policy::Caller>;

class GuardedCall final : public rpc::CallWatch {
 public:
  // `rules` is null when calls are not checked (or no policy is in force); `base` is the
  // connection's part of the audit line, used only with an audit file.
  GuardedCall(std::string_view method, BoundRules rules, audit::AuditLog* audit,
              const audit::Record* base)
      : method_(method), rules_(std::move(rules)), audit_(audit) {
    if (audit_ != nullptr) {
      record_.peer = base->peer;
      record_.identity = base->identity;
      record_.fingerprint = base->fingerprint;
      record_.method = method_;
    }
  }

  // Implements rpc::CallWatch.
  Status Admit() override {
    if (audit_ != nullptr) VORREL_RETURN_IF_ERROR(audit_->Available());
    // A method without a subject is decided now; the others once their handler names it.
    if (rules_ != nullptr && !access::HasSubject(method_)) return decide({});
    return OkStatus();
  }
  void End(const rpc::CallEnd& end) override {
    if (audit_ == nullptr) return;
    if (end.error == nullptr) {
      record_.outcome = audit::Outcome::kOk;
    } else {
      record_.outcome = denied_ ? audit::Outcome::kDenied : audit::Outcome::kError;
      record_.code = end.error->Code();
      record_.error = end.error->text();
    }
    record_.bytes_in = end.bytes_in;
    record_.bytes_out = end.bytes_out;
    // A line that cannot be written makes the log unavailable and says so; the next call is
    // refused.
    (void)audit_->Write(record_);
  }

  // Implements CallNote.
  Status Program(std::string_view path, const std::vector<std::string>& args) override {
    if (audit_ != nullptr) {
      record_.program = std::string(path);
      record_.args = args;
    }
    return decide(path);
  }
  Status Unit(std::string_view unit) override {
    if (audit_ != nullptr) record_.unit = std::string(unit);
    return decide(unit);
  }
  Status Path(std::string_view path) override {
    if (audit_ != nullptr) record_.path = std::string(path);
    return decide(path);
  }
  void ExitStatus(int status) override { record_.exit_status = status; }

 private:
  Status decide(std::string_view subject) {
    if (rules_ == nullptr) return OkStatus();
    Status decided = rules_->Decide(method_, subject);
    if (!decided.ok()) denied_ = true;
    return decided;
  }

  const std::string method_;
  const BoundRules rules_;
  audit::AuditLog* const audit_;
  bool denied_ = false;
  // Filled only with an audit file; its time and start are the call's.
  audit::Record record_;
};

class ConnectionGuard final : public rpc::ConnectionWatch {
 public:
  ConnectionGuard(const PeerIdentity* peer, const access::PolicyHolder* policy,
                  audit::AuditLog* audit)
      : policy_(policy), audit_(audit) {
    // A peer without a certificate (the insecure configuration) has no identity: only rules
    // for "*" apply to it.
    if (peer != nullptr && !peer->fingerprint.empty()) {
      identity_ = access::Identity{peer->common_name, peer->fingerprint, peer->sans};
    }
    if (audit_ != nullptr && peer != nullptr) {
      base_.peer = peer->address;
      base_.identity = peer->common_name;
      base_.fingerprint = peer->fingerprint;
    }
  }

  // Implements rpc::ConnectionWatch.
  std::unique_ptr<rpc::CallWatch> Begin(std::string_view path) override {
    if (policy_ != nullptr) {
      // The generation is read before the policy, so a swap in between only makes the next
      // call bind again.
      const uint64_t generation = policy_->generation();
      if (!bound_ || generation != generation_) {
        generation_ = generation;
        access::PolicyPtr policy = policy_->Get();
        rules_ = policy == nullptr ? nullptr
                                   : std::make_shared<const access::Policy::Caller>(
                                         policy->ForCaller(identity_ ? &*identity_ : nullptr));
        bound_ = true;
      }
    }
    return std::make_unique<GuardedCall>(methodName(path), rules_, audit_, &base_);
  }

 private:
  const access::PolicyHolder* const policy_;
  audit::AuditLog* const audit_;
  std::optional<access::Identity> identity_;
  // The audit line's fields that every call of the connection shares.
  audit::Record base_;
  // The rules bound for the policy of `generation_`.
  bool bound_ = false;
  uint64_t generation_ = 0;
  BoundRules rules_;
};

}  // namespace

std::unique_ptr<rpc::ConnectionWatch> CallGuard::Connect(const PeerIdentity* peer) {
  return std::make_unique<ConnectionGuard>(peer, policy_, audit_);
}

}  // namespace vorrel::serve
