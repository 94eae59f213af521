#pragma once

// What the RPC layer knows of a service: a description lists methods, each with its path, the
// codec of its records, an adaptor that calls the handler, and its shape. The layer moves
// bytes and calls these; it never sees a concrete record type, so records travel as opaque
// pointers that only the codec and the adaptor of the same entry interpret.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vorrel::rpc {

class Stream;

// An owned record of a type that only the method's codec and adaptor know.
using RecordPtr = std::unique_ptr<void, void (*)(void*)>;

template <typename T>
RecordPtr MakeRecord() {
  return RecordPtr(new T(), [](void* p) { delete static_cast<T*>(p); });
}
template <typename T>
RecordPtr OwnRecord(std::unique_ptr<T> rec) {
  return RecordPtr(rec.release(), [](void* p) { delete static_cast<T*>(p); });
}
inline RecordPtr NoRecord() { return RecordPtr(nullptr, [](void*) {}); }

// Turns records into payloads and back. Stateless; safe from any thread.
class Codec {
 public:
  virtual ~Codec() = default;
  // Appends the encoding of `record` to `buf`. On error nothing usable is in `buf`'s new tail.
  virtual Status MarshalAppend(std::string& buf, const void* record) const = 0;
  // Resets `record`, then fills it from `data`.
  virtual Status Unmarshal(std::string_view data, void* record) const = 0;
};

// The call context a handler receives: cancelled when the call is abandoned or finished.
using CallContext = Context;

enum class MethodShape {
  kInvalid,
  // One request record in, one reply record (or none) and an error out.
  kUnary,
  // The handler drives the stream itself, with or without a first request decoded for it.
  kStreamWithRequest,
  kStream,
};

// One row of a description.
struct MethodEntry {
  std::string path;
  const Codec* codec = nullptr;
  MethodShape shape = MethodShape::kInvalid;
  // Makes a fresh empty request record of the method's request type.
  std::function<RecordPtr()> new_request;
  // Calls the handler: (server object, call context, request record, stream) returns the reply
  // record (NoRecord() for none) or an error.
  std::function<Result<RecordPtr>(void* server, CallContext& ctx, void* request, Stream& stream)>
      adaptor;
  // Whether the handler watches its call context while it runs. A handler that does not (it
  // runs to its end whatever happens, or answers at once) is run on the connection's own
  // thread, with no hand-over: nothing could reach it during the call anyway. One that does
  // runs beside the connection's reader, which goes on reading to cancel it.
  bool watches_context = true;
  // False for an index outside the table.
  bool present = false;
};

// A service's method table. Stateless; safe from any thread.
class Description {
 public:
  virtual ~Description() = default;
  virtual int NumMethods() const = 0;
  virtual MethodEntry Method(int index) const = 0;
};

}  // namespace vorrel::rpc
