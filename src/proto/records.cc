#include "proto/records.h"

#include <google/protobuf/stubs/logging.h>

namespace vorrel {
namespace {

void dropLogLine(google::protobuf::LogLevel, const char*, int, const std::string&) {}

}  // namespace

void InitProtoRuntime() {
  // A function-local static rather than std::call_once: the codec calls this on every encode
  // and decode, and after the first call the static's guard is one load.
  static const bool done = [] {
    google::protobuf::SetLogHandler(&dropLogLine);
    // Building the descriptors here keeps that work (and its allocations) off the first call.
    CommandRequest::descriptor();
    ExecRequest::descriptor();
    State_descriptor();
    return true;
  }();
  (void)done;
}

std::string StateName(State state) {
  if (State_IsValid(state)) return State_Name(state);
  return std::to_string(static_cast<int>(state));
}

std::optional<State> ParseStateName(std::string_view name) {
  State state;
  if (!State_Parse(std::string(name), &state)) return std::nullopt;
  return state;
}

}  // namespace vorrel
