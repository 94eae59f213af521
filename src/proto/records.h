#pragma once

// The schema's records, generated from vorrel/vorrel.proto (namespace vorrel: CommandRequest,
// CommandResponse, ServiceRequest, ServiceResponse, ServiceStatusResponse, CPUusageRequest,
// CPUusageResponse and the open enumeration State) and from vorrel/agent.proto (the records
// of the Agent service), and the little the daemon adds to them:
// readable State names and the one-time set-up of the Protocol Buffers run time.

#include <optional>
#include <string>
#include <string_view>

#include "vorrel/agent.pb.h"
#include "vorrel/vorrel.pb.h"

namespace vorrel {

// Prepares the Protocol Buffers run time: installs a log handler that drops the library's log
// lines (it would otherwise write one to standard error for every peer string that is not
// UTF-8, and the daemon's output belongs to its own logger), and builds the schema's
// descriptors and State name tables. The library's log handler is a plain global, so the
// daemon calls this at start-up before any thread decodes; the codec also calls it on first
// use. Idempotent and safe from any thread.
void InitProtoRuntime();

// The name of a State number ("UNKNOWN", "CHANGED", "UNCHANGED"); a number without a name
// gives its decimal digits ("7", "-1").
std::string StateName(State state);
// The number of a State name, matched exactly; nullopt for anything else.
std::optional<State> ParseStateName(std::string_view name);

}  // namespace vorrel
