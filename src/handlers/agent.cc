#include "handlers/agent.h"

namespace vorrel::handlers {

// The Agent methods are implemented beside it, one file per concern.

}  // namespace vorrel::handlers
