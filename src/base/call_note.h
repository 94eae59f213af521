#pragma once

// What a handler tells about its call beyond the records it answers with: what the call acts
// on (a program, a unit, a path), which an access policy may refuse, and how a program it ran
// ended, which an audit line names. A note exists only when the daemon checks or records
// calls; a handler finds it through its call's context (NoteOf) and does nothing more when
// there is none.
//
// Thread-safety: one thread at a time (a handler tells its note from its own thread; a
// program's end may be told from another one after the handler's last use).

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vorrel {

class Context;

class CallNote {
 public:
  virtual ~CallNote() = default;

  // The call acts on a program (`path` as started, after the PATH lookup, and its
  // arguments), a unit (as the request names it) or a path. Each is told at most once per
  // call, before anything is started or changed. An error refuses the call: the handler
  // answers with it unchanged and does nothing.
  virtual Status Program(std::string_view path, const std::vector<std::string>& args) = 0;
  virtual Status Unit(std::string_view unit) = 0;
  virtual Status Path(std::string_view path) = 0;
  // The program the call ran ended with exit status `status`.
  virtual void ExitStatus(int status) = 0;
};

// The note of the call that `ctx` belongs to; null when calls are neither checked nor
// recorded, or outside a call.
CallNote* NoteOf(const Context& ctx);

}  // namespace vorrel
