#include "dbus/service.h"

#include <memory>
#include <vector>

#include "base/strings.h"
#include "log/logger.h"

namespace vorrel::dbus {
namespace {

enum class Action { Start, Stop, Restart };

struct ActionInfo {
  const char* command;
  const char* received;
  const char* method;
  const char* result_format;
};

const ActionInfo& infoOf(Action a) {
  static const ActionInfo kStart{"start", "Received service start request",
                                 "org.freedesktop.systemd1.Manager.StartUnit",
                                 "Service start result: %v"};
  static const ActionInfo kStop{"stop", "Received service stop request",
                                "org.freedesktop.systemd1.Manager.StopUnit",
                                "Service stop result: %v"};
  static const ActionInfo kRestart{"restart", "Received service restart request",
                                   "org.freedesktop.systemd1.Manager.RestartUnit",
                                   "Service restart result: %v"};
  switch (a) {
    case Action::Start: return kStart;
    case Action::Stop: return kStop;
    default: return kRestart;
  }
}

log::Entry entryFor(const char* command, const std::string& name) {
  return log::WithFields({{"context", std::string("service")},
                          {"command", std::string(command)},
                          {"name", name}});
}

// Logs the failure once, at error level with the entry's fields, and hands it on unchanged.
Error logged(const log::Entry& entry, Error err) {
  entry.Error(err.text());
  return err;
}

// Closes the client on every way out of an operation.
struct ClientCloser {
  ManagerClient* client;
  ~ClientCloser() { client->Close(); }
};

// Lists exactly `unit`; an empty answer (the manager gives one for an invalid unit name) is an
// error rather than a record to read.
Result<std::vector<UnitStatus>> listOne(Context& ctx, ManagerClient& client,
                                        const std::string& unit) {
  auto units = client.ListUnitsByNames(ctx, {unit});
  if (!units.ok()) return units.error();
  if (units->empty()) return Error("service manager returned no unit for " + unit);
  return units;
}

Result<ServiceOutcome> changeState(Context& ctx, const std::string& name,
                                   const ConnectOptions& options, Action action) {
  const ActionInfo& info = infoOf(action);
  log::Entry entry = entryFor(info.command, name);
  entry.Debug(info.received);

  auto client = ManagerClient::Connect(ctx, options);
  if (!client.ok()) return logged(entry, client.error());
  ClientCloser closer{client->get()};

  Queue<std::string> result(1);
  const std::string unit = name + ".service";

  if (action != Action::Restart) {
    auto units = listOne(ctx, **client, unit);
    if (!units.ok()) return logged(entry, units.error());
    entry.Debugf("Fetched service list by name: %v", FormatUnits(*units));
    const std::string& active = units->front().active_state;
    if (action == Action::Start && active == "active") {
      return ServiceOutcome{kStateUnchanged, "Service already running"};
    }
    if (action == Action::Stop && active == "inactive") {
      return ServiceOutcome{kStateUnchanged, "Service already stopped"};
    }
  }

  auto job = (*client)->EnqueueJob(ctx, result, info.method, unit, "replace");
  if (!job.ok()) return logged(entry, job.error());

  auto word = (*client)->WaitJobResult(ctx, result);
  if (!word.ok()) return logged(entry, word.error());
  entry.Debugf(info.result_format, *word);
  // CHANGED whatever the word says: a failed job is still a job that ran.
  return ServiceOutcome{kStateChanged, TitleCase(*word)};
}

// Title case of the lowercase letters that have a single-character title form, for the scripts
// the manager's words could plausibly come in; other characters are their own title case.
char32_t titleOf(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  if (r < 0x80) return r;
  if (r == 0xB5) return 0x39C;
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r == 0x131) return 'I';
  if (r == 0x17F) return 'S';
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return r & ~char32_t{1};
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) {
    return (r % 2 == 0) ? r - 1 : r;
  }
  if (r >= 0x1C4 && r <= 0x1C6) return 0x1C5;
  if (r >= 0x1C7 && r <= 0x1C9) return 0x1C8;
  if (r >= 0x1CA && r <= 0x1CC) return 0x1CB;
  if (r >= 0x1F1 && r <= 0x1F3) return 0x1F2;
  if (r == 0x3C2) return 0x3A3;
  if (r >= 0x3B1 && r <= 0x3C9) return r - 0x20;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

bool isSeparator(char32_t r) {
  if (r < 0x80) {
    bool word = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                r == '_';
    return !word;
  }
  switch (r) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string TitleCase(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool at_start = true;
  while (!word.empty()) {
    size_t size = 0;
    char32_t r = DecodeRune(word, &size);
    const bool invalid = r == kRuneError && size == 1;
    if (invalid) {
      // Not UTF-8: the byte is kept as it stands; it is no separator.
      out.push_back(word[0]);
      at_start = false;
    } else {
      AppendRune(out, at_start ? titleOf(r) : r);
      at_start = isSeparator(r);
    }
    word.remove_prefix(size);
  }
  return out;
}

Result<ServiceOutcome> ServiceStart(Context& ctx, const std::string& name,
                                    const ConnectOptions& options) {
  return changeState(ctx, name, options, Action::Start);
}

Result<ServiceOutcome> ServiceStop(Context& ctx, const std::string& name,
                                   const ConnectOptions& options) {
  return changeState(ctx, name, options, Action::Stop);
}

Result<ServiceOutcome> ServiceRestart(Context& ctx, const std::string& name,
                                      const ConnectOptions& options) {
  return changeState(ctx, name, options, Action::Restart);
}

Result<ServiceStatusOutcome> ServiceStatus(Context& ctx, const std::string& name,
                                           const ConnectOptions& options) {
  log::Entry entry = entryFor("status", name);
  entry.Debug("Received service status request");

  auto client = ManagerClient::Connect(ctx, options);
  if (!client.ok()) return logged(entry, client.error());
  ClientCloser closer{client->get()};

  auto units = listOne(ctx, **client, name + ".service");
  if (!units.ok()) return logged(entry, units.error());
  const UnitStatus& unit = units->front();
  entry.Debugf("Fetched service list by name: %v", FormatUnit(unit));
  if (unit.load_state == "not-found") return logged(entry, Error("service not found"));
  return ServiceStatusOutcome{kStateUnchanged, unit.load_state, unit.active_state,
                              unit.sub_state};
}

}  // namespace vorrel::dbus
