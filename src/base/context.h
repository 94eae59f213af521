#pragma once

// Context: cancellation and call metadata, handed down from the server to each connection and
// from a connection to each call's handler. A context is cancelled once, with an error
// ("context canceled" unless said otherwise); a child made WithCancel is cancelled with its
// parent. Shared by its users through shared_ptr: a child keeps its parent alive.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/event.h"
#include "base/mutex.h"

namespace vorrel {

struct PeerIdentity;
class CallNote;
class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  using Metadata = std::map<std::string, std::string>;

  // A context that nobody cancels (but that may still be cancelled by an explicit Cancel).
  static ContextPtr Background();
  // A child cancelled when `parent` is, with the parent's error, or by its own Cancel.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child of `parent` whose metadata holds the parent's pairs plus `pairs` (a key of `pairs`
  // replaces the parent's value).
  static ContextPtr WithMetadata(const ContextPtr& parent, const Metadata& pairs);
  // A fresh cancellable context carrying `source`'s metadata but not its cancellation.
  static ContextPtr WithValuesOf(const ContextPtr& source);
  // A child of `parent` that carries `peer` (base/peer.h, PeerOf) and `note` (base/call_note.h,
  // NoteOf; may be null, and then outlives every context made from the child) in place of the
  // parent's.
  static ContextPtr WithCall(const ContextPtr& parent, std::shared_ptr<const PeerIdentity> peer,
                             CallNote* note);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context with `why`; later calls change nothing. Returns true for the first.
  bool Cancel(Error why = Error::Canceled());
  bool cancelled() const { return done_.fired(); }
  // The cancellation error, once cancelled.
  std::optional<Error> err() const;
  // Fires when the context is cancelled; usable in WaitAny and queue waits.
  const Event& done() const { return done_; }
  const Metadata& metadata() const { return metadata_; }
  // The peer's identity (PeerOf in base/peer.h reads it); null for none.
  const PeerIdentity* peer() const { return peer_.get(); }
  // The call's note (NoteOf in base/call_note.h reads it); null for none.
  CallNote* note() const { return note_; }

 private:
  Context() = default;

  ContextPtr parent_;  // kept alive while the child exists
  Metadata metadata_;  // set at creation, then read-only
  std::shared_ptr<const PeerIdentity> peer_;  // set at creation, then read-only
  CallNote* note_ = nullptr;                  // set at creation, then read-only
  mutable Mutex mu_;
  std::optional<Error> err_ VORREL_GUARDED_BY(mu_);
  Event done_;
  std::unique_ptr<EventCallback> parent_cb_;
};

}  // namespace vorrel
