#pragma once

// The run step of the root command: turns the resolved settings into a serving daemon. It
// registers the handler set, builds the TLS configuration, opens the listener, logs the
// start-up line and serves until accepting fails for good. Runs on the main thread after the
// start-up hook; its error is logged by the caller.

#include "base/result.h"

namespace vorrel::serve {

Status Run();

}  // namespace vorrel::serve
