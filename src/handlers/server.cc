#include "handlers/server.h"

namespace vorrel::handlers {

// The handlers that Server defines are implemented beside it, one file per concern.

}  // namespace vorrel::handlers
