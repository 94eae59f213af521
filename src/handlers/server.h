#pragma once

// Server: the daemon's handler set, the one object that the serving start-up registers with
// the method registry (through VorrelDescription, as a VorrelServer*). It holds no state: one
// Server serves every call of every connection, from several serving threads at once. Each
// method it does not override answers as UnimplementedServer does ("Unimplemented", code 12).

#include "proto/description.h"

namespace vorrel::handlers {

class Server : public UnimplementedServer {
 public:
  // Overrides of VorrelServer operations go here, one declaration each, implemented in this
  // folder; CPUusage stays the default.
};

}  // namespace vorrel::handlers
