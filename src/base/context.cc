#include "base/context.h"

#include "base/call_note.h"
#include "base/peer.h"

namespace vorrel {

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  child->parent_ = parent;
  child->metadata_ = parent->metadata_;
  child->peer_ = parent->peer_;
  child->note_ = parent->note_;
  Context* raw = child.get();
  Context* p = parent.get();
  // The callback dies with the child (its destructor unregisters first), so raw stays valid.
  child->parent_cb_ = std::make_unique<EventCallback>(parent->done_, [raw, p] {
    raw->Cancel(p->err().value_or(Error::Canceled()));
  });
  return child;
}

ContextPtr Context::WithMetadata(const ContextPtr& parent, const Metadata& pairs) {
  ContextPtr child = WithCancel(parent);
  for (const auto& [k, v] : pairs) child->metadata_[k] = v;
  return child;
}

ContextPtr Context::WithValuesOf(const ContextPtr& source) {
  ContextPtr c(new Context());
  c->metadata_ = source->metadata_;
  c->peer_ = source->peer_;
  c->note_ = source->note_;
  return c;
}

ContextPtr Context::WithCall(const ContextPtr& parent, std::shared_ptr<const PeerIdentity> peer,
                             CallNote* note) {
  ContextPtr child = WithCancel(parent);
  child->peer_ = std::move(peer);
  child->note_ = note;
  return child;
}

const PeerIdentity* PeerOf(const Context& ctx) { return ctx.peer(); }

CallNote* NoteOf(const Context& ctx) { return ctx.note(); }

Context::~Context() { parent_cb_.reset(); }

bool Context::Cancel(Error why) {
  {
    MutexLock lock(mu_);
    if (err_) return false;
    err_ = std::move(why);
  }
  done_.Notify();
  return true;
}

std::optional<Error> Context::err() const {
  MutexLock lock(mu_);
  return err_;
}

}  // namespace vorrel
