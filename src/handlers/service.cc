#include "base/call_note.h"
#include "dbus/service.h"
#include "handlers/server.h"

namespace vorrel::handlers {

namespace {

static_assert(dbus::kStateChanged == State::CHANGED);
static_assert(dbus::kStateUnchanged == State::UNCHANGED);

// Tells the call's note, if any, the unit the call acts on; a refusal answers the call before
// the service manager is asked anything.
Status named(rpc::CallContext& ctx, const ServiceRequest& req) {
  if (CallNote* note = NoteOf(ctx)) return note->Unit(req.name());
  return OkStatus();
}

Result<std::unique_ptr<ServiceResponse>> toResponse(Result<dbus::ServiceOutcome> outcome) {
  if (!outcome.ok()) return std::move(outcome).error();
  auto resp = std::make_unique<ServiceResponse>();
  resp->set_state(static_cast<State>(outcome->state));
  resp->set_message(std::move(outcome->message));
  return resp;
}

}  // namespace

Result<std::unique_ptr<ServiceResponse>> Server::ServiceRestart(rpc::CallContext& ctx,
                                                                const ServiceRequest& req) {
  VORREL_RETURN_IF_ERROR(named(ctx, req));
  return toResponse(dbus::ServiceRestart(ctx, req.name()));
}

Result<std::unique_ptr<ServiceResponse>> Server::ServiceStart(rpc::CallContext& ctx,
                                                              const ServiceRequest& req) {
  VORREL_RETURN_IF_ERROR(named(ctx, req));
  return toResponse(dbus::ServiceStart(ctx, req.name()));
}

Result<std::unique_ptr<ServiceResponse>> Server::ServiceStop(rpc::CallContext& ctx,
                                                             const ServiceRequest& req) {
  VORREL_RETURN_IF_ERROR(named(ctx, req));
  return toResponse(dbus::ServiceStop(ctx, req.name()));
}

Result<std::unique_ptr<ServiceStatusResponse>> Server::ServiceStatus(rpc::CallContext& ctx,
                                                                     const ServiceRequest& req) {
  VORREL_RETURN_IF_ERROR(named(ctx, req));
  Result<dbus::ServiceStatusOutcome> outcome = dbus::ServiceStatus(ctx, req.name());
  if (!outcome.ok()) return std::move(outcome).error();
  auto resp = std::make_unique<ServiceStatusResponse>();
  resp->set_state(static_cast<State>(outcome->state));
  resp->set_loadstate(std::move(outcome->loadstate));
  resp->set_activestate(std::move(outcome->activestate));
  resp->set_substate(std::move(outcome->substate));
  return resp;
}

}  // namespace vorrel::handlers
