#include "dbus/manager.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "dbus/address.h"

namespace vorrel::dbus {
namespace {

constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kMatchRule[] =
    "type='signal', interface='org.freedesktop.systemd1.Manager', member='JobRemoved'";

Message busCall(const char* member) {
  return MethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    member);
}

// A method name written as interface and member joined with "."; the interface is the part
// before the last ".".
Message managerCall(const std::string& full_name) {
  size_t dot = full_name.rfind('.');
  std::string iface = dot == std::string::npos ? std::string() : full_name.substr(0, dot);
  std::string member = dot == std::string::npos ? full_name : full_name.substr(dot + 1);
  return MethodCall(kDest, kPath, std::move(iface), std::move(member));
}

struct Pair {
  std::unique_ptr<Connection> call;
  std::unique_ptr<Connection> signal;
};

Result<std::unique_ptr<Connection>> openOne(Context& ctx, const std::string& address, uid_t uid,
                                            bool hello) {
  auto c = Connection::Open(ctx, address, uid);
  if (!c.ok()) return c.error();
  if (hello) {
    auto name = (*c)->Hello(ctx);
    if (!name.ok()) return name.error();  // the connection closes as it goes
  }
  return c;
}

Result<Pair> openPair(Context& ctx, const std::string& address, uid_t uid, bool hello) {
  auto call = openOne(ctx, address, uid, hello);
  if (!call.ok()) return call.error();
  auto signal = openOne(ctx, address, uid, hello);
  if (!signal.ok()) {
    (*call)->Close();
    return signal.error();
  }
  return Pair{std::move(*call), std::move(*signal)};
}

void appendField(std::string& out, std::string_view s) {
  out.push_back(' ');
  out.append(s);
}

}  // namespace

ConnectOptions ProcessConnectOptions() {
  ConnectOptions o;
  o.lookup_env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  o.uid = ::getuid();
  o.euid = ::geteuid();
  return o;
}

std::string FormatUnit(const UnitStatus& u) {
  std::string out = "{" + u.name;
  appendField(out, u.description);
  appendField(out, u.load_state);
  appendField(out, u.active_state);
  appendField(out, u.sub_state);
  appendField(out, u.followed);
  appendField(out, u.path);
  appendField(out, std::to_string(u.job_id));
  appendField(out, u.job_type);
  appendField(out, u.job_path);
  out.push_back('}');
  return out;
}

std::string FormatUnits(const std::vector<UnitStatus>& units) {
  std::string out = "[";
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += FormatUnit(units[i]);
  }
  out.push_back(']');
  return out;
}

ManagerClient::ManagerClient(std::unique_ptr<Connection> call, std::unique_ptr<Connection> signal,
                             bool private_socket, std::string owner)
    : call_(std::move(call)), signal_(std::move(signal)), private_(private_socket) {
  MutexLock lock(jobs_mu_);
  owner_ = std::move(owner);
}

ManagerClient::~ManagerClient() { Close(); }

Result<std::unique_ptr<ManagerClient>> ManagerClient::Connect(Context& ctx,
                                                              const ConnectOptions& options) {
  std::string address(kDefaultSystemBusAddress);
  if (options.lookup_env) {
    auto env = options.lookup_env("DBUS_SYSTEM_BUS_ADDRESS");
    if (env && !env->empty()) address = *env;
  }
  bool private_socket = false;
  auto pair = openPair(ctx, address, options.uid, /*hello=*/true);
  if (!pair.ok() && options.euid == 0 && !ctx.cancelled()) {
    // Root may talk to the manager directly; that attempt's error is then the one reported.
    private_socket = true;
    pair = openPair(ctx, options.fallback_address, options.uid, /*hello=*/false);
  }
  if (!pair.ok()) return pair.error();

  Message match = busCall("AddMatch");
  BodyWriter w;
  w.String(kMatchRule);
  std::move(w).Into(match);
  // The reply is waited for but not examined: without the subscription, the wait for a job
  // result still ends with the call context or the signal connection.
  (void)pair->signal->Call(ctx, std::move(match));

  std::string owner;
  if (!private_socket) {
    Message q = busCall("GetNameOwner");
    BodyWriter qw;
    qw.String(kDest);
    std::move(qw).Into(q);
    auto reply = pair->call->Call(ctx, std::move(q));
    if (reply.ok() && ExpectSignature(*reply, "s").ok()) {
      BodyReader r(*reply);
      auto name = r.String();
      if (name.ok()) owner = std::move(*name);
    }
  }

  std::unique_ptr<ManagerClient> client(new ManagerClient(
      std::move(pair->call), std::move(pair->signal), private_socket, std::move(owner)));
  client->signal_->SetSignalQueue(&client->signal_queue_);
  ManagerClient* raw = client.get();
  try {
    client->signal_thread_ = std::thread([raw] { raw->signalLoop(); });
  } catch (const std::system_error& e) {
    return Error(std::string("dbus: could not start the signal thread: ") + e.what());
  }
  return client;
}

Result<std::vector<UnitStatus>> ManagerClient::ListUnitsByNames(
    Context& ctx, const std::vector<std::string>& names) {
  for (const std::string& name : names) VORREL_RETURN_IF_ERROR(CheckString(name));
  Message m = managerCall(std::string(kManager) + ".ListUnitsByNames");
  BodyWriter w;
  w.StringArray(names);
  std::move(w).Into(m);
  auto reply = call_->Call(ctx, std::move(m));
  if (!reply.ok()) return reply.error();
  VORREL_RETURN_IF_ERROR(ExpectSignature(*reply, "a(ssssssouso)"));
  BodyReader r(*reply);
  auto units = r.UnitArray();
  if (!units.ok()) return units.error();
  VORREL_RETURN_IF_ERROR(r.Finish());
  return units;
}

Result<uint32_t> ManagerClient::EnqueueJob(Context& ctx, Queue<std::string>& result,
                                           const std::string& method, const std::string& unit,
                                           const std::string& mode) {
  VORREL_RETURN_IF_ERROR(CheckString(unit));
  Message m = managerCall(method);
  BodyWriter w;
  w.String(unit);
  w.String(mode);
  std::move(w).Into(m);

  // Held from before the call is sent until the path is in the table (see jobs_mu_).
  MutexLock lock(jobs_mu_);
  auto reply = call_->Call(ctx, std::move(m));
  if (!reply.ok()) return reply.error();
  VORREL_RETURN_IF_ERROR(ExpectSignature(*reply, "o"));
  BodyReader r(*reply);
  auto path = r.ObjectPath();
  if (!path.ok()) return path.error();
  VORREL_RETURN_IF_ERROR(r.Finish());
  if (!private_ && owner_.empty()) owner_ = reply->sender;
  jobs_[*path] = &result;

  std::string last = path->substr(path->rfind('/') + 1);
  uint64_t id = 0;
  bool numeric = !last.empty() && last.size() <= 10;
  for (char c : last) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!numeric || id > UINT32_MAX) id = 0;
  return static_cast<uint32_t>(id);
}

Result<std::string> ManagerClient::WaitJobResult(Context& ctx, Queue<std::string>& result) {
  auto word = result.Pop({&signal_->closed(), &ctx.done()});
  if (word) return std::move(*word);
  if (ctx.cancelled()) return *ctx.err();
  return signal_->close_error();
}

void ManagerClient::Close() {
  MutexLock lock(close_mu_);
  call_->Close();
  signal_->Close();
  if (signal_thread_.joinable()) signal_thread_.join();
}

void ManagerClient::signalLoop() {
  for (;;) {
    auto msg = signal_queue_.Pop({&signal_->closed()});
    if (!msg) return;
    if (msg->interface != kManager || msg->member != "JobRemoved") continue;
    if (!ExpectSignature(*msg, "uoss").ok()) continue;
    BodyReader r(*msg);
    auto id = r.Uint32();
    if (!id.ok()) continue;
    auto path = r.ObjectPath();
    if (!path.ok()) continue;
    auto unit = r.String();
    if (!unit.ok()) continue;
    auto word = r.String();
    if (!word.ok() || !r.Finish().ok()) continue;

    MutexLock lock(jobs_mu_);
    // On the private socket every message comes from the manager itself.
    if (!private_ && msg->sender != owner_) continue;
    auto it = jobs_.find(*path);
    if (it == jobs_.end()) continue;
    // One slot and one delivery per path: this never blocks.
    (void)it->second->TryPush(std::move(*word));
    jobs_.erase(it);
  }
}

}  // namespace vorrel::dbus
