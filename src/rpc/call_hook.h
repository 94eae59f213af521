#pragma once

// An optional companion of every call: the serving start-up installs a CallHook in
// ManagerOptions when calls are checked or recorded, and the connection manager then makes one
// CallWatch per call, asks it before a handler runs, lends it to the handler as the call's
// CallNote (base/call_note.h) and tells it how the call ended. The transport knows a call's
// start and end, its path, its bytes and its outcome; the watch adds what the handler tells
// and decides what to do with it. Without a hook none of this exists, and nothing is made or
// allocated for it.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/call_note.h"
#include "base/error.h"
#include "base/result.h"

namespace vorrel {
struct PeerIdentity;
}  // namespace vorrel

namespace vorrel::rpc {

// How a call ended, as the transport saw it.
struct CallEnd {
  // The error the call was answered with, or why it was abandoned; null when it succeeded.
  const Error* error = nullptr;
  // The peer sent Close or Error, a newer call began, or the connection ended before the
  // call's outcome went out.
  bool abandoned = false;
  // Payload bytes of the call's Message packets, received and sent.
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// One call. The manager makes it when the Invoke arrives and keeps it until the next call
// starts (or the connection ends): it may outlive End, which is called once. Admit and End run
// on the connection's threads one after the other, never at the same time; the CallNote
// methods on the handler's threads, between them.
class CallWatch : public CallNote {
 public:
  // Asked before the handler of a method the registry knows runs, before its request is read:
  // an error refuses the call, which is answered with it at once.
  virtual Status Admit() = 0;
  virtual void End(const CallEnd& end) = 0;
};

// One connection; made at its first call, once the handshake is done. Connection thread only.
class ConnectionWatch {
 public:
  virtual ~ConnectionWatch() = default;
  // A call of `path` (the Invoke's method path, byte for byte) starts. Never null.
  virtual std::unique_ptr<CallWatch> Begin(std::string_view path) = 0;
};

// Installed once for the whole server; called from every connection's thread.
class CallHook {
 public:
  virtual ~CallHook() = default;
  // `peer` is who the transport established (null for none); valid during the call only.
  virtual std::unique_ptr<ConnectionWatch> Connect(const PeerIdentity* peer) = 0;
};

}  // namespace vorrel::rpc
