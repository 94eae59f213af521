#include "serve/serve.h"

namespace vorrel::serve {

Status Run() {
  return Error("serving is not built yet: this daemon only answers help and version");
}

}  // namespace vorrel::serve
